// Placeholder definitions until the display code lands.
#include "display/bmp.h"
#include "display/markup.h"
#include "display/vk_window.h"
// Satisfies the display interface without drawing anything: window and drawing calls do nothing,
// window creation yields null and picture reads report failure. No function here writes the
// globals, so calls keep no state between them and need no order.
unsigned char shadow_fb[FRAME_BYTES];
window *root;
int oled_fd = -1;
window *create_window(int, int, int, int, colour, colour, window *, const char *, int, int) { return nullptr; }
void destroy_window(window *) {}
void show_window(window *) {}
void clear_window(window *) {}
void sync_fb(void) {}
int set_oled_default(int) { return 0; }
// Width and height are 0 and bitmap is null, so dividing by a font's width is undefined. The
// extern declarations in font.h give these const objects external linkage.
const font_desc font_vga_6x11{}, font_sun_8x16{}, font_sun_12x22{};
const font_desc *const small_font = &font_vga_6x11;
const font_desc *const middle_font = &font_sun_8x16;
const font_desc *const large_font = &font_sun_12x22;
line_rec line_disp[LINE_TABLE_SIZE], line_notify[LINE_TABLE_SIZE], menu_line[LINE_TABLE_SIZE];
void font2window(unsigned char, window *, window *, const font_desc *) {}
void draw_lines(line_rec *, window *) {}
void draw_lines_in_window(line_rec *, window *) {}
int notify_height;
window *notify_window, *disp_window;
void show_string(const char *, const char *, int) {}
void draw_notify_window(void) {}
void draw_disp_window(int) {}
void draw_menu_window(void) {}
void show_menu(const char *, const char *) {}
int getImageInfo(int, int, int) { return -1; }
// Fails without touching info, so the caller has no data to free.
int getBMPdata(bmp_info *, const char *) { return -1; }
void bm2sync(window *) {}
void load_image_to_window(const char *, window *) {}
window *title_window, *mute_window, *vol_window, *pending_window;
// Negative means no popup; 0 would show one with no bars lit.
int show_vol_state = -1;
void vk_windows_init(void) {}
void show_vol_icon(int) {}
void uisvr_load_title(void) {}
void oled_refresh(uisvr_rec *) {}
