// SPDX-License-Identifier: GPL-2.0-only
// Key dispatch: reads the keypad, wakes the display and backlight, and acts
// on each logical key by the focus connection's mode.
#pragma once

#include "core/uisvr.h"

void uisvr_keypad_callback(void *server, int events);
// One scan code: decoded, then dispatched. Dropped while no client is connected.
void uisvr_process_input(uisvr_rec *server, unsigned char code);
// One logical key (non-zero) for the focus connection.
void uisvr_dispatch_key(uisvr_rec *server, unsigned char key);
