// SPDX-License-Identifier: GPL-2.0-only
// A connection's typed entry and its echo: the pending multi-tap character,
// the commit, the submission as an "I" packet. The entry lives in the
// connection's `input`, never written beyond INPUT_SIZE; the echo in `edit`,
// never beyond `edit_size`.
#pragma once

#include <cstddef>

#include "records/records.h"

constexpr char MASK_CHAR = 'X';  // a committed character on a masked screen

size_t uiconn_echo_length(const uiconn_rec *conn);
// False when the echo is full.
bool uiconn_echo_append(uiconn_rec *conn, char c);
// An empty echo has no last character: nothing is written.
void uiconn_echo_replace_last(uiconn_rec *conn, char c);
// No character pending any more.
void uiconn_clear_pending(uiconn_rec *conn);

// Commits the connection's pending character, if the entry has room for it;
// draws nothing.
void uiconn_commit_pending(uiconn_rec *conn);
// Commits the focus's pending multi-tap character, then redraws.
void char_input(void *server);
// After the entry and its echo have been replaced by a client's text: keeps a
// pending character pending and shown after the text, where it can be.
void uiconn_entry_replaced(uiconn_rec *conn);
// Ends the entry: terminates it and empties it for the next one. Returns the
// entry as a string ("" when there is none); it stays valid until the next key.
const char *uiconn_take_input(uiconn_rec *conn);
// Submits the entry: a pending letter is committed, the entry taken and sent
// as an "I" packet, and the page redrawn once the packet is queued. False when
// the entry was empty: nothing is sent.
bool uiconn_submit_entry(uiconn_rec *conn);
