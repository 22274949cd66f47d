// SPDX-License-Identifier: GPL-2.0-only
// Text entry: DTMF keys enter their own character at once; ALPHABET keys
// propose a character that further presses of the same key move along
// key_letters, committed after a second or by another key.
//
// The echo is the committed characters as shown ("X" on masked screens),
// then the pending character when it is shown. On masked screens the traces
// show '*' for every typed character: the echo holds the pending one in clear
// until it is committed, and a log would keep it for good.
#include "keypad/textentry.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/uisvr.h"
#include "keypad/keymap.h"
#include "platform/app.h"

const char *const key_letters[KEY_LETTER_STRINGS] = {
    "1",       "0+-",       "2abcABC", "3defDEF",   "4ghiGHI", "5jklJKL",
    "6mnoMNO", "7pqrsPQRS", "8tuvTUV", "9wxyzWXYZ", "#@%&",    "*.,!?: ",
};

namespace {

constexpr char log_module[] = "uisvr";

enum : int {
    DTMF_LIMIT = 32,      // DTMF refuses a key once the entry holds this many
    ALPHABET_LIMIT = 48,  // ALPHABET takes no key once this many are committed
};
constexpr char TRACE_MASK = '*';  // a typed character in the traces of a masked screen

// Entry keys that ALPHABET takes as themselves and never echoes.
bool is_unechoed_key(unsigned char key) { return key == KEY_UNECHOED || key == KEY_DTMF_SUBMIT; }

// The keys that go into the entry: the digits, KEY_STAR, KEY_HASH, and the two
// that ALPHABET takes as themselves.
bool is_entry_key(unsigned char key)
{
    return (key >= '0' && key <= '9') || key == KEY_STAR || key == KEY_HASH || is_unechoed_key(key);
}

void echo_remove_last(uiconn_rec *conn) { uiconn_echo_replace_last(conn, '\0'); }

char trace_char(const uiconn_rec *conn, unsigned char c)
{
    return mode_is_masked(conn->mode) && c ? TRACE_MASK : static_cast<char>(c);
}

// The check point and the echo, both under the name of the function that
// handles the key.
void trace_echo(const uiconn_rec *conn, int line)
{
    static constexpr char function[] = "process_input_key";
    __debug_log(LOG_CHECK_POINT, function, log_module, line, "CHECK POINT");
    std::string shown(conn->edit ? conn->edit.get() : "", uiconn_echo_length(conn));
    if (mode_is_masked(conn->mode))
        shown.assign(shown.size(), TRACE_MASK);
    trace_printf(TRACE_ERR, "%s():%d: stext=%s\n", function, line, shown.c_str());
}

void restart_char_timer(uisvr_rec *server)
{
    stop_timer(server->char_timer);
    start_timer(server->char_timer, 1);
}

int dtmf_key(uiconn_rec *conn, unsigned char key)
{
    uisvr_rec *server = conn->server;
    stop_timer(server->char_timer);
    if (key == KEY_HASH || key == KEY_DTMF_SUBMIT) {
        uiconn_submit_entry(conn);
        return 1;
    }
    if (key == KEY_UNECHOED || conn->input_len >= DTMF_LIMIT)
        return 1;
    conn->input[conn->input_len++] = static_cast<char>(key);
    uiconn_echo_append(conn, mode_is_masked(conn->mode) ? MASK_CHAR : static_cast<char>(key));
    return 1;
}

// The next character of the cycle takes the place of the pending one in the
// echo; when the pending one was not shown (KEY_UNECHOED or KEY_DTMF_SUBMIT
// taken as themselves)
// the new character is shown from now on.
void step_pending(uiconn_rec *conn, unsigned char key)
{
    conn->pending_key = get_next_char(key, conn->pending_key);
    if (conn->pending_echoed)
        uiconn_echo_replace_last(conn, static_cast<char>(conn->pending_key));
    else
        conn->pending_echoed = uiconn_echo_append(conn, static_cast<char>(conn->pending_key));
}

int alphabet_key(uiconn_rec *conn, unsigned char key)
{
    uisvr_rec *server = conn->server;
    int same = same_key(key, conn->pending_key);
    trace_printf(TRACE_ERR, "key='%c' lastchar='%c' same_key=%d\n", trace_char(conn, key),
                 trace_char(conn, conn->pending_key), same);
    if (conn->input_len >= ALPHABET_LIMIT)
        return 1;
    if (same) {
        step_pending(conn, key);
        trace_echo(conn, __LINE__);
        uisvr_update_screen(server);
        restart_char_timer(server);
        return 0;
    }
    if (conn->pending_key) {
        stop_timer(server->char_timer);
        char_input(server);
    }
    conn->pending_key = key;
    conn->pending_echoed = !is_unechoed_key(key) && uiconn_echo_append(conn, static_cast<char>(key));
    trace_echo(conn, __LINE__);
    uisvr_update_screen(server);
    start_timer(server->char_timer, 1);
    return 1;
}

// The removed echo character is the pending one when that was shown;
// otherwise it is the last committed one, and the entry loses it too.
int delete_key(uiconn_rec *conn)
{
    uisvr_rec *server = conn->server;
    if (conn->input_len == 0)
        return 1;
    stop_timer(server->char_timer);
    echo_remove_last(conn);
    if (!(conn->pending_key && conn->pending_echoed))
        conn->input_len--;
    uiconn_clear_pending(conn);
    start_timer(server->char_timer, 1);
    return 1;
}

}  // namespace

int process_input_key(uiconn_rec *conn, unsigned char key)
{
    if (!conn->input)
        return 1;
    if (is_entry_key(key)) {
        switch (conn->input_method) {
        case INPUT_DTMF:
            return dtmf_key(conn, key);
        case INPUT_ALPHABET:
            return alphabet_key(conn, key);
        default:
            return 1;
        }
    }
    if (key == KEY_DELETE)
        return delete_key(conn);
    if (key == KEY_DELETE_RELEASED || key == KEY_DELETE_END)
        stop_timer(conn->server->char_timer);
    return 1;
}

namespace {

// The string of key_letters that begins with key.
const char *letters_of_key(unsigned char key)
{
    for (const char *letters : key_letters)
        if (static_cast<unsigned char>(letters[0]) == key)
            return letters;
    return nullptr;
}

}  // namespace

int same_key(unsigned char key, unsigned char pending)
{
    if (key == pending)
        return 1;
    if (!pending)
        return 0;
    const char *letters = letters_of_key(key);
    return letters && std::strchr(letters, pending) ? 1 : 0;
}

unsigned char get_next_char(unsigned char key, unsigned char pending)
{
    if (!pending)
        return key;
    for (const char *letters : key_letters) {
        if (const char *at = std::strchr(letters, pending))
            return static_cast<unsigned char>(at[1] ? at[1] : letters[0]);
    }
    return 0;
}
