// SPDX-License-Identifier: MIT
// Client library for the terminal's processes that use the UI server: one
// connection to the server's socket, one call per command, and a reader that
// turns the server's packets into events.
//
// Errors are returned as std::error_code (empty on success), never thrown.
// Socket failures carry the system's errno; the library's own conditions use
// uiclient::errc (payload too long, server closed the connection, malformed
// packet, not connected, argument out of range). message() gives a clear text.
//
// A screen belongs to the connection that sent it, and the newest connection
// owns the screen and the keys: keep the connection open for as long as the
// screen should stay. Input-screen state (method, preset, typed text, submit)
// is the sending connection's own, so send those on the connection that put
// up the input screen.
//
// Under the simulator's scenarios the variable UICLIENT_IDLE names the
// scenario runner's socket, and the library tells the runner when the
// program is idle, so that the next key waits for what the program does
// with the last one. next_event() (with a timeout other than 0) and
// uiclient::poll_until() (uiclient_clock.h) send "idle" just before they
// block and "busy" the moment they return, before anything is read. Every
// call returns only once its whole request is written, so at "idle" all of
// the program's requests are on its connection. Wait only in these: a
// program that has reported once and then blocks elsewhere (its own poll(),
// a sleep) counts as busy there. Without the variable nothing is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "uiclient_version.h"
#include "uiclient_wire.h"

namespace uiclient {

// The version of the library the program runs with, "MAJOR.MINOR.PATCH"; the
// UICLIENT_VERSION_* macros give the one it was built against.
const char *version();

enum class errc {
    payload_too_long = 1,  // request payload longer than max_payload
    disconnected,          // the server closed the connection
    bad_packet,            // the server's bytes are not a packet; the stream is out of step
    not_connected,         // no connection open
    bad_argument,          // an argument outside the range the command takes
};
const std::error_category &error_category();
std::error_code make_error_code(errc e);

// The server's socket: "/tmp/uisvr.0" on the terminal, or the same path under
// a terminal root (the simulator's and the tests' roots).
std::string socket_path(std::string_view root = {});

enum class input_method { alphabet, dtmf };
enum class display_power { lock, unlock, on, off };
enum class status_icon : std::uint8_t { mute = 2, call_pending = 4 };
constexpr int volume_off = -1;

// What the server reports to the connection that owns the screen.
enum class event_kind : char { key = 'K', input = 'I', choice = 'C' };
struct event {
    event_kind kind;
    unsigned char key = 0;  // key: the logical key
    std::string text;       // input: the typed text; key and choice: the raw payload
    int choice = -1;        // choice: the selected menu line (line 0 is the menu's first line)
};

// Splits the server's byte stream into events; bytes may arrive in any pieces.
class event_parser {
public:
    void feed(std::string_view bytes) { pending_.append(bytes); }
    // The next whole event, if one has arrived. A malformed packet gives
    // bad_packet; the parser is then unusable.
    std::optional<event> next(std::error_code &ec);

private:
    std::string pending_;
};

class client {
public:
    client() = default;
    ~client() { close(); }  // at once; see finish()
    client(client &&other) noexcept;
    client &operator=(client &&other) noexcept;
    client(const client &) = delete;
    client &operator=(const client &) = delete;

    // Connects to the socket at path (see socket_path()); closes any earlier connection.
    std::error_code connect(const std::string &path);
    // Closes at once. Requests the server has not read yet may be lost: the
    // server drops a connection as soon as it sees the hang-up.
    void close();
    // Closes once the server has taken every request: sends no more, waits up
    // to timeout for the server to close its end (events meanwhile are
    // dropped), then closes. std::errc::timed_out if the server did not.
    std::error_code finish(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool connected() const { return fd_ >= 0; }
    // For poll(): readable when events may have arrived; then call read_events().
    int fd() const { return fd_; }

    // Screens. Page markup is "disp\n" / "notify\n" sections of tagged lines
    // (see class page); a menu is plain lines, line 0 the title.
    std::error_code text_page(std::string_view markup);          // "T"
    std::error_code full_text_page(std::string_view markup);     // "w", no title bar
    std::error_code menu(std::string_view text);                 // "M": line 1 selected
    std::error_code input_screen(std::string_view markup);       // "i"
    std::error_code masked_input(std::string_view markup);       // "p", echoed as X
    std::error_code full_input(std::string_view markup);         // "I"
    std::error_code full_masked_input(std::string_view markup);  // "P"

    // Composite screens, each sent in one write (see append_request), so that
    // the screen and its selection or method reach the server together.
    //
    // A menu with line `selection` selected ("M", then "t" when it is not
    // line 1): the select key reports that line. It runs from 1 to the last
    // line of the text (line 0 is the title); bad_argument otherwise. The
    // server draws no selection: mark it in the text, or use the call below.
    std::error_code menu(std::string_view text, int selection);
    // The menu of menu_text(title, items) with item `selection` (1-based)
    // drawn reversed and selected, the highlight and the selection one line.
    // The up and down keys move the selection unseen and come as key events:
    // send the menu again with the line they lead to.
    std::error_code menu(std::string_view title, const std::vector<std::string> &items, int selection);
    // An input screen with its input method ("i", "p", "I" or "P", then "S").
    std::error_code input_screen(std::string_view markup, input_method method);
    std::error_code masked_input(std::string_view markup, input_method method);
    std::error_code full_input(std::string_view markup, input_method method);
    std::error_code full_masked_input(std::string_view markup, input_method method);

    // Input on this connection's input screen.
    std::error_code set_input_method(input_method method);  // "S"; after the input screen, or with it (above)
    std::error_code preset_input(int count);                // "L": last count (1..59) characters of the page
    std::error_code set_input(std::string_view text);       // "m": replaces the typed text
    std::error_code submit();                // "G": the typed text comes back as an input event
    std::error_code scroll(unsigned lines);  // "t": moves the menu selection down

    // The shared display, whoever owns the screen.
    std::error_code set_icon(status_icon icon, bool on);  // "B"
    std::error_code set_volume(int level);                // "B": 0..5 bars, volume_off (-1 or 255) hides
    std::error_code wallpaper();                          // "W"
    std::error_code display(display_power power);         // "o"

    // Any request: the command byte and its payload as they go on the wire.
    // Every call returns once the whole request is written.
    std::error_code send(char command, std::string_view payload = {});
    // Requests framed with append_request (uiclient_wire.h), in one write.
    std::error_code send_batch(std::string_view requests);

    // Reads what has arrived without blocking and appends whole events to out,
    // also those that came before a failure.
    std::error_code read_events(std::vector<event> &out);
    // Waits up to timeout (negative: for ever) for the next event; out stays
    // empty when the timeout passes. A signal ends the wait with
    // std::errc::interrupted.
    std::error_code next_event(std::optional<event> &out,
                               std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

private:
    int fd_ = -1;
    event_parser parser_;
    std::deque<event> ready_;  // parsed but not yet handed out
    std::error_code receive(bool wait, int timeout_ms);
    std::error_code input_with_method(char command, std::string_view markup, input_method method);
};

// Page markup without hand-written tags:
//   page().line("Number").edit_line().notify("# to call").str()
//   == "disp\n<MNumber\n<i1\n<M\nnotify\n<S# to call\n"
// Display lines take their font from their length on the server; notification
// lines are small. An empty text gives a blank line; newlines and zero bytes
// inside a text become spaces.
class page {
public:
    page &line(std::string_view text);
    // The line that shows the typed input after text. Lines 1 to 7 can carry
    // it, not the first. While it is empty the server shows no line after it.
    page &edit_line(std::string_view text = {});
    page &notify(std::string_view text);
    std::string str() const;

private:
    std::string disp_;
    std::string notify_;
    int lines_ = 0;
};

// Menu text: the title on line 0 (centred), then one left-aligned item per
// line, item n on line n. No newline after the last item, so the selection
// wraps from the last item to the first.
std::string menu_text(std::string_view title, const std::vector<std::string> &items);
// The same with item `highlight` (1-based, 0 for none) drawn reversed. The
// server's selection does not follow it: "M" selects line 1 whatever is drawn.
[[deprecated("the select key does not follow it: use client::menu(title, items, selection)")]] std::string
menu_text(std::string_view title, const std::vector<std::string> &items, int highlight);

}  // namespace uiclient

template <>
struct std::is_error_code_enum<uiclient::errc> : std::true_type {};
