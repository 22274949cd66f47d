// SPDX-License-Identifier: GPL-2.0-only
// Key dispatch: every keypad byte wakes the backlight and the display, is
// decoded, and then moves the menu, goes into text entry or is reported to
// the focus client, by logical key and the focus's display mode.
#include "keypad/dispatch.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

#include "core/lcdctl.h"
#include "core/protocol.h"
#include "keypad/keymap.h"
#include "keypad/textentry.h"
#include "platform/app.h"
#include "platform/device.h"
#include "power/bl.h"
#include "power/oled.h"

int scroll_dir;

namespace {

constexpr char log_module[] = "uisvr";

// Whether the packet was queued.
bool send_key(uiconn_rec *conn, unsigned char key)
{
    const char payload[] = {static_cast<char>(key), '\0'};
    return uiconn_send_packet(conn, PACKET_KEY, payload) == 0;
}

void send_choice(uiconn_rec *conn)
{
    char payload[16];
    std::snprintf(payload, sizeof payload, "%d", menu_choice(conn->text.get(), conn->line_start));
    uiconn_send_packet(conn, PACKET_CHOICE, payload);
}

// KEY_SELECT or KEY_SUBMIT on an input screen: the entry as an "I" packet, or the key
// itself when the entry is empty. A pending letter is committed first.
void submit(uisvr_rec *server, uiconn_rec *conn, unsigned char key)
{
    if (!uiconn_submit_entry(conn) && send_key(conn, key))
        uisvr_update_screen(server);
}

// KEY_MENU_UP or KEY_MENU_DOWN on a menu: one step now, more every 200 ms
// until KEY_MENU_UP_END or KEY_MENU_DOWN_END.
void menu_key(uisvr_rec *server, uiconn_rec *conn, unsigned char key)
{
    scroll_dir = key == KEY_MENU_UP ? SCROLL_UP : SCROLL_DOWN;
    menu_step(conn, scroll_dir);
    uisvr_update_screen(server);
    set_cursor(server, conn->cursor);
    start_timer(server->scroll_timer, 1);
}

// A key typed into an input field. Returns whether it is then reported as a
// key event: not a DTMF KEY_HASH that has just sent the entry.
bool enter_key(uisvr_rec *server, uiconn_rec *conn, unsigned char key)
{
    bool submits_entry = key == KEY_HASH && conn->input_method == INPUT_DTMF && conn->input &&
                         conn->input_len > 0 && conn->input[0] != '\0';
    if (process_input_key(conn, key))
        uisvr_update_screen(server);
    // A pending letter waits for the next entry key or a submit.
    if (key == KEY_FCN_4 || key == KEY_UNECHOED)
        stop_timer(server->char_timer);
    if (submits_entry) {
        trace_printf(TRACE_OUT, " Filter the # in dial \n ");
        return false;
    }
    return true;
}

}  // namespace

void uisvr_dispatch_key(uisvr_rec *server, unsigned char key)
{
    uiconn_rec *conn = server->focus;
    if (!conn)
        return;
    const int mode = conn->mode;
    switch (key) {
    case KEY_MENU_DOWN_END:
    case KEY_MENU_UP_END:
        stop_timer(server->scroll_timer);
        return;
    case KEY_PRIMARY:
        stop_timer(server->char_timer);
        if (server->primary)
            send_key(server->primary, key);
        return;
    case KEY_SELECT:
        if (mode == MODE_MENU) {
            send_choice(conn);
            return;
        }
        if (mode_is_input(mode)) {
            submit(server, conn, key);
            return;
        }
        break;
    case KEY_SUBMIT:
        if (mode_is_input(mode)) {
            submit(server, conn, key);
            return;
        }
        break;
    case KEY_MENU_UP:
    case KEY_MENU_DOWN:
        if (mode == MODE_MENU)
            menu_key(server, conn, key);
        break;
    case KEY_FCN:
        break;
    default:
        if (mode_is_input(mode) && !enter_key(server, conn, key))
            return;
        break;
    }
    send_key(conn, key);
}

// The auto-repeat of the menu keys; it ends when the focus leaves its menu.
void menu_scrolling(void *context)
{
    auto *server = static_cast<uisvr_rec *>(context);
    uiconn_rec *conn = server->focus;
    if (!conn)
        return;
    stop_timer(server->scroll_timer);
    if (conn->mode != MODE_MENU)
        return;
    turn_on_backlight(server);
    start_timer(server->scroll_timer, 1);
    menu_step(conn, scroll_dir);
    uisvr_update_screen(server);
}

// The keypad's timers on the server record.
enum : int {
    CHAR_COMMIT_MS = 1000,   // a pending multi-tap character is committed
    SCROLL_REPEAT_MS = 200,  // menu auto-repeat
    FCN_LAYER_MS = 1500,     // the function-key layer ends
};

void keypad_create_timers(uisvr_rec *server)
{
    server->char_timer = create_timer(CHAR_COMMIT_MS, server, char_input);
    server->scroll_timer = create_timer(SCROLL_REPEAT_MS, server, menu_scrolling);
    server->fcn_timer = create_timer(FCN_LAYER_MS, server, fcn_pressed_timeout);
}

void uisvr_process_input(uisvr_rec *server, unsigned char code)
{
    if (!server->focus)
        return;
    if (unsigned char key = keycode_morvane(server, code))
        uisvr_dispatch_key(server, key);
}

namespace {

// A keypad that keeps failing, ending or flooding must not keep the loop busy
// at real-time priority: its watch rests for a while before it is tried again.
enum : int {
    KEYPAD_RETRY_MS = 1000,
    // Each flood before the keypad was found empty again rests twice as long
    // as the one before, up to this: a keypad that never ends (/dev/zero)
    // then gives KEYPAD_FLOOD_BYTES key events (and their log lines) every
    // 32 s instead of every second, and one that is mended is read again
    // within 32 s.
    KEYPAD_FLOOD_REST_MAX_MS = 32000,
};
// keypad_open() found something that is no keypad there, said so and closed it.
enum : int { KEYPAD_REFUSED = -2 };

// The state of the keypad's watch, set up anew by keypad_start.
struct keypad_watch {
    int retry_timer;
    int rest_left;  // periods of KEYPAD_RETRY_MS still to wait in the rest in progress
    // End of file since the last key byte: the next one rests instead of opening again.
    bool ended;
    // A failed open of /dev/kbd, and something there that is no keypad, are
    // each reported once, until a keypad opens again.
    bool open_failed;
    bool refused;
    int run;     // bytes read one after another, the keypad never found empty between them
    int floods;  // since the keypad was last found empty, each resting twice as long
};
keypad_watch keypad;

void keypad_rest(uisvr_rec *server, int periods);

// Only a FIFO or a character device gives key bytes: a regular file would be
// read to its end again and again, and a directory or a socket gives none.
// Non-blocking, so that a FIFO without a writer cannot hold up the server.
int keypad_open()
{
    const int fd = dev_open("/dev/kbd", O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    const mode_t type = dev_file_type(fd);
    if (type == S_IFIFO || type == S_IFCHR) {
        keypad.open_failed = false;
        keypad.refused = false;
        return fd;
    }
    if (!keypad.refused)
        UI_LOG(LOG_FAILED,
               "FAILED: /dev/kbd is %s, not a keypad: keys come only from a FIFO or a character device; "
               "trying again every %d ms",
               dev_file_type_name(type), KEYPAD_RETRY_MS);
    keypad.refused = true;
    dev_close(fd);
    return KEYPAD_REFUSED;
}

// Opens /dev/kbd anew in place of the descriptor at hand. The new one is open
// before the old one closes, so a FIFO never loses what waits in it.
void keypad_reopen(uisvr_rec *server)
{
    const int fresh = keypad_open();
    const int open_error = errno;
    if (server->kbd_fd >= 0) {
        unregister_sock(server->kbd_fd, server, uisvr_keypad_callback);
        dev_close(server->kbd_fd);
    }
    server->kbd_fd = fresh < 0 ? -1 : fresh;
    if (fresh == -1 && !keypad.open_failed) {
        errno = open_error;
        UI_LOG(LOG_SYS_ERROR, "SYS ERROR: %m");
        keypad.open_failed = true;
    }
    if (fresh < 0) {
        keypad_rest(server, 1);
        return;
    }
    register_sock(fresh, APP_READABLE, server, uisvr_keypad_callback);
}

void keypad_resume(void *context)
{
    if (--keypad.rest_left > 0)
        return;
    auto *server = static_cast<uisvr_rec *>(context);
    if (server->kbd_fd < 0 || keypad.ended)
        keypad_reopen(server);
    else
        register_sock(server->kbd_fd, APP_READABLE, server, uisvr_keypad_callback);
}

// The watch rests for periods of KEYPAD_RETRY_MS on the framework clock; what
// waits in the keypad stays there.
void keypad_rest(uisvr_rec *server, int periods)
{
    if (server->kbd_fd >= 0)
        unregister_sock(server->kbd_fd, server, uisvr_keypad_callback);
    keypad.run = 0;
    keypad.rest_left = periods;
    start_timer(keypad.retry_timer, periods);
}

// The FIFO's last writer has gone. Opened anew, the FIFO waits quietly for
// the next writer (a new reader is not told of the old writers' hang-up), so
// keys come back with it. A keypad that ends again before any key (a device
// node, a writer that came and went) rests between the tries.
void keypad_end_of_file(uisvr_rec *server)
{
    if (keypad.ended) {
        keypad_rest(server, 1);
        return;
    }
    keypad.ended = true;
    UI_LOG(LOG_INFO, "end of file on /dev/kbd: opened again");
    keypad_reopen(server);
}

// After each byte: a keypad that is never empty for KEYPAD_FLOOD_BYTES bytes
// is no keypad typed on, and rests.
void keypad_count_run(uisvr_rec *server)
{
    if (!dev_has_input(server->kbd_fd)) {
        keypad.run = 0;
        keypad.floods = 0;
        return;
    }
    if (++keypad.run < KEYPAD_FLOOD_BYTES)
        return;
    constexpr int max_periods = KEYPAD_FLOOD_REST_MAX_MS / KEYPAD_RETRY_MS;
    const int periods = std::min(1 << keypad.floods, max_periods);
    if (periods < max_periods)
        ++keypad.floods;
    UI_LOG(LOG_FAILED,
           "FAILED: /dev/kbd: %d bytes without a pause, faster than any keypad types: resting %d ms",
           KEYPAD_FLOOD_BYTES, periods * KEYPAD_RETRY_MS);
    keypad_rest(server, periods);
}

void keypad_byte(uisvr_rec *server, unsigned char code)
{
    turn_on_oled();
    // The scan code would tell what is typed on a masked screen.
    if (server->focus && mode_is_masked(server->focus->mode))
        trace_printf(TRACE_OUT, "key event 0x**\n");
    else
        trace_printf(TRACE_OUT, "key event 0x%02x\n", code);
    uisvr_process_input(server, code);
}

}  // namespace

int keypad_start(uisvr_rec *server)
{
    keypad = {};
    keypad.retry_timer = create_timer(KEYPAD_RETRY_MS, server, keypad_resume);
    server->kbd_fd = keypad_open();
    if (server->kbd_fd == KEYPAD_REFUSED) {
        server->kbd_fd = -1;
        keypad_rest(server, 1);
        return 0;
    }
    if (server->kbd_fd < 0)
        return -1;
    register_sock(server->kbd_fd, APP_READABLE, server, uisvr_keypad_callback);
    return 0;
}

// The rest of what is waiting is reported by the next round of the loop, so
// the clients, the timers and the clock socket have their turn between keys.
void uisvr_keypad_callback(void *context, int events)
{
    auto *server = static_cast<uisvr_rec *>(context);
    // A keypad without a writer reports only the hang-up; reading then gives
    // the end of file.
    if (!(events & (APP_READABLE | APP_HANGUP)))
        return;
    unsigned char code;
    const ssize_t got = dev_read(server->kbd_fd, &code, 1);
    const int read_error = errno;
    // The end of file is no key press: it wakes nothing (a keypad that keeps
    // ending would keep the backlight lit).
    if (got == 0) {
        keypad_end_of_file(server);
        return;
    }
    turn_on_backlight(server);
    if (got < 0) {
        // A read that would block or was interrupted waits for the next event.
        if (read_error != EAGAIN && read_error != EINTR) {
            errno = read_error;
            UI_LOG(LOG_SYS_ERROR, "SYS ERROR: %m");
            keypad_rest(server, 1);
        }
        return;
    }
    keypad.ended = false;
    keypad_byte(server, code);
    keypad_count_run(server);
}
