// SPDX-License-Identifier: GPL-2.0-only
// Scan codes to logical keys: the keypad map, the timed function layer and
// the hold-key gesture that starts the factory reset.
#pragma once

#include "core/uisvr.h"

// Logical keys without a character of their own.
enum : unsigned char {
    KEY_DELETE_RELEASED = 0xC1,  // release of the delete key 'C'
    KEY_DELETE_END = 0xD2,       // the same, from other decoders
};

extern int fcn_pressed;

// The logical key of a scan code, 0 for none.
unsigned char keycode_morvane(uisvr_rec *server, unsigned char code);
void fcn_pressed_timeout(void *server);
