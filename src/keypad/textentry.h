// Text entry on input screens: DTMF digits and multi-tap letters with a
// one-second commit, echo (masked as "X" where asked) and delete.
#pragma once

#include "core/uisvr.h"

enum : int { KEY_LETTER_STRINGS = 12 };
extern const char *const key_letters[KEY_LETTER_STRINGS];

int process_input_key(uiconn_rec *conn, unsigned char key);
void char_input(void *server);
int same_key(unsigned char key, unsigned char pending);
unsigned char get_next_char(unsigned char key, unsigned char pending);
