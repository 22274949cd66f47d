// SPDX-License-Identifier: GPL-2.0-only
// The fixed windows that live for the whole run, the display start-up, the
// title bar and the volume popup. The title bar's extension number is its
// caller's: the settings belong to the layers above the display.
#pragma once

#include "display/window.h"

extern window *title_window;
extern window *mute_window;
extern window *vol_window;
extern window *pending_window;
extern int show_vol_state;

#define ICON_DIR "/usr/etc/icon/"
#define STARTUP_BMP ICON_DIR "startup.bmp"
#define WALLPAPER_BMP ICON_DIR "wallpaper.bmp"
#define TITLE_BMP ICON_DIR "title.bmp"
#define MUTE_BMP ICON_DIR "mute.bmp"
#define CALL_BMP ICON_DIR "call.bmp"

void vk_windows_init(void);
void show_vol_icon(int count);
// Rebuilds the title bar from its picture, with "Extension <number>" on it
// when extension is neither null nor empty.
void uisvr_load_title(const char *extension);
