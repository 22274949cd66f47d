// SPDX-License-Identifier: GPL-2.0-only
// Text entry on input screens: DTMF digits and multi-tap letters with a
// one-second commit, echo (masked as "X" where asked) and delete. The entry
// lives in the focus connection's `input`, its echo in `edit`; neither is
// ever written beyond INPUT_SIZE or `edit_size`.
#pragma once

#include "core/uisvr.h"

enum : int { KEY_LETTER_STRINGS = 12 };
extern const char *const key_letters[KEY_LETTER_STRINGS];

// 0 after a multi-tap step that has already redrawn the page, else 1.
int process_input_key(uiconn_rec *conn, unsigned char key);
// Commits the focus's pending multi-tap character, then redraws.
void char_input(void *server);
// Commits the connection's pending character, if the entry has room for it;
// draws nothing.
void uiconn_commit_pending(uiconn_rec *conn);
// After the entry and its echo have been replaced by a client's text: keeps a
// pending character pending and shown after the text, where it can be.
void uiconn_entry_replaced(uiconn_rec *conn);
int same_key(unsigned char key, unsigned char pending);
unsigned char get_next_char(unsigned char key, unsigned char pending);

// Ends the entry: terminates it and empties it for the next one. Returns the
// entry as a string ("" when there is none); it stays valid until the next key.
const char *uiconn_take_input(uiconn_rec *conn);
// Submits the entry: a pending letter is committed, the entry taken and sent
// as an "I" packet, and the page redrawn once the packet is queued. False when
// the entry was empty: nothing is sent.
bool uiconn_submit_entry(uiconn_rec *conn);
