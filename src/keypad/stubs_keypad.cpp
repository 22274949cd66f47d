// Placeholder definitions until the keypad code lands.
#include "keypad/dispatch.h"
#include "keypad/keymap.h"
#include "keypad/lcdctl.h"
#include "keypad/textentry.h"
// Satisfies the linker with keypad functions that ignore their arguments and change no state;
// those with a result return a constant. textentry.cpp defines four of the same symbols, so the
// two cannot be linked into one program.
int fcn_pressed;
unsigned char keycode_morvane(uisvr_rec *, unsigned char) { return 0; }
void fcn_pressed_timeout(void *) {}
void uisvr_keypad_callback(void *, int) {}
void uisvr_process_input(uisvr_rec *, unsigned char) {}
const char *const key_letters[KEY_LETTER_STRINGS] = {};
// 0 would report a multi-tap step that has already redrawn the page, which never happens here.
int process_input_key(uiconn_rec *, unsigned char) { return 1; }
void char_input(void *) {}
int same_key(unsigned char, unsigned char) { return 0; }
unsigned char get_next_char(unsigned char, unsigned char) { return 0; }
int menu_item, scroll_dir;
void SCR_writebuf(const char *, int, char *) {}
void SCR_printscr(const char *) {}
void set_cursor(uisvr_rec *, int) {}
void lcd_set_cursor(uisvr_rec *, int) {}
int menu_choice(const char *, int) { return 0; }
int detect_if_have_menu_choice(const char *) { return 0; }
int line_count(const char *) { return 0; }
// Agrees with line_count: a text of 0 lines has no line further down.
int can_line_down(const char *, int) { return 0; }
void line_down(uiconn_rec *) {}
void line_up(uiconn_rec *) {}
void menu_step_up(uiconn_rec *) {}
void menu_step_down(uiconn_rec *) {}
void menu_scrolling(void *) {}
