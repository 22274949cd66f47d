// SPDX-License-Identifier: GPL-2.0-only
// Text entry on input screens: the keys that type DTMF digits and multi-tap
// letters with a one-second commit, echo (masked as "X" where asked) and
// delete, into the focus connection's entry (core/entry.h).
#pragma once

#include "core/entry.h"

enum : int { KEY_LETTER_STRINGS = 12 };
extern const char *const key_letters[KEY_LETTER_STRINGS];

// 0 after a multi-tap step that has already redrawn the page, else 1.
int process_input_key(uiconn_rec *conn, unsigned char key);
int same_key(unsigned char key, unsigned char pending);
unsigned char get_next_char(unsigned char key, unsigned char pending);
