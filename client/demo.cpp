// SPDX-License-Identifier: MIT
// uidemo: a small telephone front end on the client library. An idle screen
// with the time, dialling on the keypad, and a settings menu whose choices
// switch the status icons, the volume popup and the wallpaper and open a name
// and a PIN entry. It reconnects whenever the server goes away and ends
// cleanly on SIGINT and SIGTERM.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <optional>
#include <poll.h>
#include <string>
#include <vector>

#include "uiclient.h"

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds calling_time{3000};
constexpr milliseconds notice_time{2000};
constexpr milliseconds popup_time{2000};
constexpr milliseconds letter_commit_time{1100};  // the server commits a letter after a second
constexpr milliseconds reconnect_delay{1000};

enum class screen { idle, dialling, calling, menu, name_entry, pin_entry, notice };

struct demo {
    uiclient::client ui;
    std::string socket;
    screen shown = screen::idle;
    std::string name;
    int volume = uiclient::volume_off;
    bool mute = false;
    bool call_pending = false;
    int selected = 1;                                   // highlighted and selected menu item
    std::optional<clock_type::time_point> until;        // end of the calling or notice page
    screen after = screen::idle;                        // what follows it
    std::optional<clock_type::time_point> popup_until;  // end of the volume popup
    std::optional<clock_type::time_point> icons_at;     // icons again after a letter commit
    std::string clock_text;                             // time shown on the idle page
    std::error_code error;                              // first failure on this connection
};

void check(demo &d, std::error_code ec)
{
    if (ec && !d.error)
        d.error = ec;
}

std::string time_now()
{
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[8];
    std::strftime(text, sizeof text, "%H:%M", &tm);
    return text;
}

std::string on_off(bool on) { return on ? "on" : "off"; }

std::string volume_text(int volume) { return volume < 0 ? "off" : std::to_string(volume); }

// Page redraws reload the title bar, which takes the icons with it.
void restore_icons(demo &d)
{
    if (d.mute)
        check(d, d.ui.set_icon(uiclient::status_icon::mute, true));
    if (d.call_pending)
        check(d, d.ui.set_icon(uiclient::status_icon::call_pending, true));
}

// A new screen replaces any timed page.
void enter(demo &d, screen s)
{
    d.shown = s;
    d.until.reset();
}

void show_page(demo &d, screen s, const std::string &markup)
{
    enter(d, s);
    check(d, d.ui.text_page(markup));
    restore_icons(d);
}

void show_idle(demo &d)
{
    d.clock_text = time_now();
    const std::string status = "Vol " + volume_text(d.volume) + ", mute " + on_off(d.mute);
    show_page(d, screen::idle,
              uiclient::page()
                  .line(d.name.empty() ? "Hello" : "Hello, " + d.name)
                  .line(d.clock_text)
                  .line(status)
                  .notify("Dial: 0-9   Menu: W or OK")
                  .str());
}

void show_timed(demo &d, screen s, const std::string &markup, milliseconds how_long, screen next)
{
    show_page(d, s, markup);
    d.until = clock_type::now() + how_long;
    d.after = next;
}

void show_dial(demo &d, char first_key)
{
    enter(d, screen::dialling);
    check(d, d.ui.input_screen(
                 uiclient::page().line("Dial").edit_line().notify("# or OK: call   B: cancel").str()));
    check(d, d.ui.set_input(std::string(1, first_key)));
    restore_icons(d);
}

struct menu_entry {
    std::string (*label)(const demo &);
    void (*choose)(demo &);
};

void show_menu(demo &d);
void show_name_entry(demo &d);
void show_pin_entry(demo &d);

const menu_entry menu_entries[] = {
    {[](const demo &d) { return "Volume: " + volume_text(d.volume); },
     [](demo &d) {
         d.volume = d.volume >= 5 ? uiclient::volume_off : d.volume + 1;
         show_menu(d);
         // The popup covers the middle of the screen: shown for a moment only.
         check(d, d.ui.set_volume(d.volume));
         if (d.volume >= 0)
             d.popup_until = clock_type::now() + popup_time;
     }},
    {[](const demo &d) { return "Mute: " + on_off(d.mute); },
     [](demo &d) {
         d.mute = !d.mute;
         check(d, d.ui.set_icon(uiclient::status_icon::mute, d.mute));
         show_menu(d);
     }},
    {[](const demo &d) { return "Call pending: " + on_off(d.call_pending); },
     [](demo &d) {
         d.call_pending = !d.call_pending;
         check(d, d.ui.set_icon(uiclient::status_icon::call_pending, d.call_pending));
         show_menu(d);
     }},
    {[](const demo &) { return std::string("Wallpaper"); },
     [](demo &d) {
         check(d, d.ui.wallpaper());
         show_menu(d);
     }},
    {[](const demo &d) { return d.name.empty() ? std::string("Enter name") : "Name: " + d.name; },
     show_name_entry},
    {[](const demo &) { return std::string("PIN entry"); }, show_pin_entry},
    {[](const demo &) { return std::string("Back"); }, show_idle},
};
constexpr int menu_size = static_cast<int>(std::size(menu_entries));

void show_menu(demo &d)
{
    std::vector<std::string> items;
    for (int i = 0; i < menu_size; ++i)
        items.push_back(std::to_string(i + 1) + " " + menu_entries[i].label(d));
    enter(d, screen::menu);
    // A menu leaves the notification band as it is: put the menu's hint there first.
    check(d, d.ui.text_page(uiclient::page().notify("1-7 or OK: choose   B: back").str()));
    check(d, d.ui.menu("Settings", items, d.selected));
    restore_icons(d);
}

void show_name_entry(demo &d)
{
    enter(d, screen::name_entry);
    check(d, d.ui.input_screen(
                 uiclient::page().line("Your name").edit_line().notify("2-9: letters  OK: save").str()));
    check(d, d.ui.set_input_method(uiclient::input_method::alphabet));
    if (!d.name.empty())
        check(d, d.ui.set_input(d.name));
    restore_icons(d);
}

void show_pin_entry(demo &d)
{
    enter(d, screen::pin_entry);
    check(d, d.ui.masked_input(uiclient::page().line("PIN").edit_line().notify("OK: save   B: back").str()));
    restore_icons(d);
}

void choose(demo &d, int item)
{
    if (item < 1 || item > menu_size)
        return;
    d.selected = item;
    menu_entries[item - 1].choose(d);
}

void move_selection(demo &d, int step)
{
    d.selected = (d.selected - 1 + step + menu_size) % menu_size + 1;
    show_menu(d);
}

// What follows a timed page.
void show_after(demo &d) { d.after == screen::menu ? show_menu(d) : show_idle(d); }

bool is_digit(unsigned char key) { return key >= '0' && key <= '9'; }

void on_key(demo &d, unsigned char key)
{
    switch (d.shown) {
    case screen::idle:
        if (is_digit(key) || key == '*')
            show_dial(d, static_cast<char>(key));
        else if (key == 'W' || key == 'w' || key == 'M' || key == 'S')
            show_menu(d);
        break;
    case screen::menu:
        if (key >= '1' && key <= '0' + menu_size)
            choose(d, key - '0');
        else if (key == 'u' || key == 'l')
            move_selection(d, -1);
        else if (key == 'd' || key == 'r')
            move_selection(d, 1);
        else if (key == 'B')
            show_idle(d);
        break;
    case screen::dialling:
    case screen::name_entry:
    case screen::pin_entry:
        // 'S' and 'Y' come as keys when they submit an empty entry.
        if (key == 'B' || key == 'S' || key == 'Y') {
            d.shown == screen::dialling ? show_idle(d) : show_menu(d);
            break;
        }
        // The typing has redrawn the page and its title bar, and so will the
        // commit of a letter.
        restore_icons(d);
        if (d.shown == screen::name_entry && (d.mute || d.call_pending))
            d.icons_at = clock_type::now() + letter_commit_time;
        break;
    case screen::calling:
    case screen::notice:
        if (key == 'B')
            show_after(d);
        break;
    }
}

void on_input(demo &d, const std::string &text)
{
    using uiclient::page;
    switch (d.shown) {
    case screen::dialling:
        show_timed(d, screen::calling, page().line("Calling " + text + "...").notify("B: hang up").str(),
                   calling_time, screen::idle);
        break;
    case screen::name_entry:
        d.name = text;
        show_timed(d, screen::notice, page().line("Hello,").line(text).notify("").str(), notice_time,
                   screen::idle);
        break;
    case screen::pin_entry:
        // The PIN itself is neither kept nor shown.
        show_timed(d, screen::notice,
                   page().line("PIN saved").line(std::to_string(text.size()) + " digits").notify("").str(),
                   notice_time, screen::menu);
        break;
    default:
        break;
    }
}

void on_event(demo &d, const uiclient::event &ev)
{
    switch (ev.kind) {
    case uiclient::event_kind::key:
        on_key(d, ev.key);
        break;
    case uiclient::event_kind::input:
        on_input(d, ev.text);
        break;
    case uiclient::event_kind::choice:
        if (d.shown == screen::menu)
            choose(d, ev.choice);
        break;
    }
}

// The screen again without the volume popup. A menu is sent anew; any
// other page is redrawn as it stands (an empty scroll), keeping typed input.
void hide_popup(demo &d)
{
    d.popup_until.reset();
    check(d, d.ui.set_volume(uiclient::volume_off));
    if (d.shown == screen::menu) {
        show_menu(d);
    } else {
        check(d, d.ui.scroll(0));
        restore_icons(d);
    }
}

// Ends timed pages and the popup when their time is up and keeps the idle
// clock current.
void on_time(demo &d)
{
    const auto now = clock_type::now();
    if (d.popup_until && now >= *d.popup_until)
        hide_popup(d);
    if (d.icons_at && now >= *d.icons_at) {
        d.icons_at.reset();
        restore_icons(d);
    }
    if (d.until && now >= *d.until)
        show_after(d);
    else if (d.shown == screen::idle && time_now() != d.clock_text)
        show_idle(d);
}

volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

// The poll timeout: the next deadline, or the next check of the clock.
int wait_ms(const demo &d)
{
    if (!d.ui.connected())
        return static_cast<int>(reconnect_delay.count());
    milliseconds wait{1000};
    for (const auto &deadline : {d.until, d.popup_until, d.icons_at})
        if (deadline)
            wait = std::min(wait, std::chrono::ceil<milliseconds>(*deadline - clock_type::now()));
    return static_cast<int>(std::max<long long>(0, wait.count()));
}

void connect(demo &d, bool &waiting_reported)
{
    if (auto ec = d.ui.connect(d.socket)) {
        if (!waiting_reported)
            std::fprintf(stderr, "uidemo: waiting for the server at %s: %s\n", d.socket.c_str(),
                         ec.message().c_str());
        waiting_reported = true;
        return;
    }
    std::fprintf(stderr, "uidemo: connected to %s\n", d.socket.c_str());
    waiting_reported = false;
    d.error.clear();
    d.selected = 1;
    d.popup_until.reset();  // a new server starts without it
    d.icons_at.reset();
    // The start-up picture stays the backdrop of every page until the
    // wallpaper is loaded, as a telephony application does once it is up.
    check(d, d.ui.wallpaper());
    show_idle(d);
}

int run(demo &d)
{
    sigset_t blocked, unblocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigprocmask(SIG_BLOCK, &blocked, &unblocked);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigdelset(&unblocked, SIGINT);
    sigdelset(&unblocked, SIGTERM);

    bool waiting_reported = false;
    while (!stop_requested) {
        if (!d.ui.connected())
            connect(d, waiting_reported);
        pollfd p{d.ui.fd(), POLLIN, 0};
        const int timeout = wait_ms(d);
        const timespec ts{timeout / 1000, (timeout % 1000) * 1000000L};
        const int ready = ppoll(&p, d.ui.connected() ? 1 : 0, &ts, &unblocked);
        if (ready < 0 || !d.ui.connected())
            continue;
        if (ready > 0) {
            std::vector<uiclient::event> events;
            const std::error_code ec = d.ui.read_events(events);
            for (const auto &ev : events)
                on_event(d, ev);
            check(d, ec);
        }
        on_time(d);
        if (d.error) {
            std::fprintf(stderr, "uidemo: %s; reconnecting\n", d.error.message().c_str());
            d.ui.close();
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    demo d;
    d.socket = uiclient::socket_path();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--socket" || arg == "--root") && i + 1 < argc) {
            d.socket = arg == "--socket" ? argv[++i] : uiclient::socket_path(argv[++i]);
        } else if (arg == "--help") {
            std::puts("usage: uidemo [--socket PATH | --root DIR] [--help | --version]\n\n"
                      "A demo client: idle screen, dialling on the keypad (# or OK calls, B cancels),\n"
                      "and a settings menu opened with W, w, FCN+4 or OK (digits choose an item,\n"
                      "OK the highlighted one, B goes back). Reconnects when the server restarts.");
            return 0;
        } else if (arg == "--version") {
            std::printf("uidemo %s\n", uiclient::version());
            return 0;
        } else {
            std::fprintf(stderr, "uidemo: unknown argument '%s'\nTry 'uidemo --help'.\n", arg.c_str());
            return 2;
        }
    }
    return run(d);
}
