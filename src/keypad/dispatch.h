// SPDX-License-Identifier: GPL-2.0-only
// Key dispatch: reads the keypad, wakes the display and backlight, and acts
// on each logical key by the focus connection's mode.
#pragma once

#include "core/uisvr.h"

extern int scroll_dir;  // menu auto-repeat direction, a scroll_direction

void uisvr_keypad_callback(void *server, int events);
// The 200 ms auto-repeat of scroll_timer.
void menu_scrolling(void *server);
// Creates the server's char_timer, scroll_timer and fcn_timer.
void keypad_create_timers(uisvr_rec *server);
// One scan code: decoded, then dispatched. Dropped while no client is connected.
void uisvr_process_input(uisvr_rec *server, unsigned char code);
// One logical key (non-zero) for the focus connection.
void uisvr_dispatch_key(uisvr_rec *server, unsigned char key);
