// SPDX-License-Identifier: GPL-2.0-only
// Key dispatch: opens and reads the keypad, wakes the display and backlight,
// and acts on each logical key by the focus connection's mode.
#pragma once

#include "core/uisvr.h"

extern int scroll_dir;  // menu auto-repeat direction, a scroll_direction

// A keypad in good order never has more than a few bytes waiting: a person
// types at most about 10 keys a second (20 bytes with the releases), and what
// queues while the loop is held up (the factory reset's 4 s) is well under
// 100. KEYPAD_FLOOD_BYTES read one after another, each with more waiting
// behind it, come at least as fast as the server takes them (over a thousand
// a second, each with its GPIO request and frame): no keypad makes that, and
// the watch rests.
enum : int { KEYPAD_FLOOD_BYTES = 1024 };

// Opens /dev/kbd into the server record and watches it for key bytes. -1
// (errno set) when it cannot be opened. What is no keypad (only a FIFO or a
// character device is one) is refused with a message and tried again after
// a rest.
int keypad_start(uisvr_rec *server);
// One byte per readable event: each is a key event.
void uisvr_keypad_callback(void *server, int events);
// The 200 ms auto-repeat of scroll_timer.
void menu_scrolling(void *server);
// Creates the server's char_timer, scroll_timer and fcn_timer.
void keypad_create_timers(uisvr_rec *server);
// One scan code: decoded, then dispatched. Dropped while no client is connected.
void uisvr_process_input(uisvr_rec *server, unsigned char code);
// One logical key (non-zero) for the focus connection.
void uisvr_dispatch_key(uisvr_rec *server, unsigned char key);
