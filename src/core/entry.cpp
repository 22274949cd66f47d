// SPDX-License-Identifier: GPL-2.0-only
// A connection's typed entry: its pending multi-tap character committed or
// kept, the entry taken and submitted, the echo kept within `edit_size`.
// Commands and keys both end an entry here, so it is done one way.
#include "core/entry.h"

#include <algorithm>
#include <cstring>

#include "core/protocol.h"
#include "core/uisvr.h"

enum : int { COMMIT_LIMIT = 60 };  // a pending character is committed below this length

size_t uiconn_echo_length(const uiconn_rec *conn)
{
    return conn->edit ? strnlen(conn->edit.get(), conn->edit_size) : 0;
}

bool uiconn_echo_append(uiconn_rec *conn, char c)
{
    size_t len = uiconn_echo_length(conn);
    if (len + 1 >= conn->edit_size)
        return false;
    conn->edit[len] = c;
    conn->edit[len + 1] = '\0';
    return true;
}

void uiconn_echo_replace_last(uiconn_rec *conn, char c)
{
    if (size_t len = uiconn_echo_length(conn))
        conn->edit[len - 1] = c;
}

void uiconn_clear_pending(uiconn_rec *conn)
{
    conn->pending_key = 0;
    conn->pending_echoed = false;
}

const char *uiconn_take_input(uiconn_rec *conn)
{
    uiconn_clear_pending(conn);
    int len = conn->input_len;
    conn->input_len = 0;
    if (!conn->input)
        return "";
    conn->input[std::min(len, INPUT_SIZE - 1)] = '\0';
    return conn->input.get();
}

void uiconn_commit_pending(uiconn_rec *conn)
{
    if (conn->pending_key && conn->input && conn->input_len < COMMIT_LIMIT) {
        conn->input[conn->input_len++] = static_cast<char>(conn->pending_key);
        if (mode_is_masked(conn->mode) && conn->pending_echoed)
            uiconn_echo_replace_last(conn, MASK_CHAR);
        uiconn_clear_pending(conn);
    }
}

bool uiconn_submit_entry(uiconn_rec *conn)
{
    uisvr_rec *server = conn->server;
    if (conn->input_method == INPUT_ALPHABET) {
        stop_timer(server->char_timer);
        char_input(server);
    }
    const char *entry = uiconn_take_input(conn);
    if (!*entry)
        return false;
    if (uiconn_send_packet(conn, PACKET_INPUT, entry) == 0)
        uisvr_update_screen(server);
    return true;
}

void char_input(void *context)
{
    auto *server = static_cast<uisvr_rec *>(context);
    uiconn_rec *conn = server->focus;
    if (!conn)
        return;
    uiconn_commit_pending(conn);
    uisvr_update_screen(server);
}

// The new echo no longer ends with the letter on trial: it is shown after the
// new text. A letter that could then be neither committed nor shown would be
// left out of what is sent, so it is dropped.
void uiconn_entry_replaced(uiconn_rec *conn)
{
    if (!conn->pending_key)
        return;
    if (conn->input_len >= COMMIT_LIMIT ||
        (conn->pending_echoed && !uiconn_echo_append(conn, static_cast<char>(conn->pending_key))))
        uiconn_clear_pending(conn);
}
