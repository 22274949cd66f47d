// SPDX-License-Identifier: GPL-2.0-only
// The fixed windows, the display start-up, the title bar and the volume popup.
#include "display/vk_window.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "display/bmp.h"
#include "display/font.h"
#include "platform/app.h"
#include "platform/device.h"

window *title_window;
window *mute_window;
window *vol_window;
window *pending_window;
int show_vol_state = -1;

enum : colour {
    COLOUR_VOL = 0x654321,
    COLOUR_BAR_LIT = 0xFF0000,
    COLOUR_BAR_UNLIT = 0x00FF00,
};

namespace {

constexpr char log_module[] = "vk_window";

struct fixed_window {
    window **global;
    int x, y, width, height;
    colour bg, fg;
    window **parent;
    const char *name;
    int own_pixels;
};

// In creation order: each parent exists before its children.
const fixed_window fixed_windows[] = {
    {&root, 0, 0, SCREEN_WIDTH, SCREEN_HEIGHT, COLOUR_NONE, COLOUR_NONE, nullptr, "root", 0},
    {&title_window, 0, 110, SCREEN_WIDTH, 18, COLOUR_NONE, COLOUR_BLACK, nullptr, "title", 1},
    {&mute_window, 144, 112, 16, 16, COLOUR_NONE, COLOUR_NONE, &title_window, "mute", 0},
    {&vol_window, 44, 48, 72, 18, COLOUR_VOL, COLOUR_NONE, &root, "vol", 0},
    {&pending_window, 128, 112, 16, 16, COLOUR_NONE, COLOUR_NONE, &title_window, "pending", 0},
};

enum : int { VOL_BARS = 5, VOL_BAR_WIDTH = 12, VOL_BAR_HEIGHT = 16, VOL_BAR_STEP = 14 };

// The title picture is read on every redraw, and converted only when it changed.
picture_conversion title_picture;

}  // namespace

void vk_windows_init(void)
{
    // Without its display the server has nothing to show: it ends, and says why.
    oled_fd = dev_open("/dev/glcd", O_RDWR);
    if (oled_fd < 0)
        app_exit_failure("open /dev/glcd failed: %m: exiting");
    set_oled_default(oled_fd);

    // Without any of these windows the display cannot work at all.
    for (const fixed_window &f : fixed_windows) {
        *f.global = create_window(f.x, f.y, f.width, f.height, f.bg, f.fg, f.parent ? *f.parent : nullptr,
                                  f.name, 0, f.own_pixels);
        if (!*f.global) {
            UI_LOG(LOG_FAILED, "FAILED");
            exit(1);
        }
    }

    load_image_to_window(STARTUP_BMP, root);
    sync_fb();
}

void show_vol_icon(int count)
{
    const int lit = count & 0xFF;
    show_window(vol_window);
    for (int i = 1; i <= VOL_BARS; ++i)
        fill_rect(vol_window->x + 2 + VOL_BAR_STEP * (i - 1), vol_window->y + 1, VOL_BAR_WIDTH,
                  VOL_BAR_HEIGHT, i <= lit ? COLOUR_BAR_LIT : COLOUR_BAR_UNLIT);
}

void uisvr_load_title(const char *extension)
{
    line_rec lines[2]{};
    if (extension && *extension) {
        // Longer numbers are cut at the end of the line.
        snprintf(lines[0].chars, sizeof lines[0].chars, "Extension %s", extension);
        lines[0].len = static_cast<int>(strlen(lines[0].chars));
        lines[0].font = middle_font;
    }
    // Drawing the number shows the whole bar first: the picture needs showing
    // only without one.
    if (lines[0].len == 0) {
        load_image_to_window(TITLE_BMP, title_window, &title_picture);
        return;
    }
    read_image_to_window(TITLE_BMP, title_window, &title_picture);
    draw_lines_in_window(lines, title_window);
}
