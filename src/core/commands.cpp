// SPDX-License-Identifier: GPL-2.0-only
// The command dispatch: one table of command bytes, each handler next to its
// one-line usage. Page commands change the sender's record and draw only when
// the sender owns the screen; the others act at once on the shared display.
#include "core/commands.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "core/entry.h"
#include "core/lcdctl.h"
#include "display/bmp.h"
#include "display/markup.h"
#include "display/vk_window.h"
#include "display/window.h"
#include "platform/app.h"
#include "power/oled.h"

namespace {

constexpr char log_module[] = "uisvr";

enum : int { PRESET_MAX = 59 };
enum : unsigned char { ICON_MUTE = 2, ICON_VOLUME = 3, ICON_PENDING = 4 };

bool is_focus(const uiconn_rec *conn) { return conn->server->focus == conn; }

void redraw_if_focus(uiconn_rec *conn)
{
    if (is_focus(conn))
        uisvr_update_screen(conn->server);
}

owned_buffer zeroed(size_t size) { return owned_buffer(new (std::nothrow) char[size]()); }

// The payload becomes the page; an input screen's echo goes with the old one.
void take_page(uiconn_rec *conn, owned_buffer payload, int length, int mode)
{
    conn->mode = mode;
    conn->text = std::move(payload);
    conn->text_size = static_cast<size_t>(length) + REQUEST_PAYLOAD_SLACK;
    conn->edit.reset();
    conn->edit_size = 0;
    conn->top = conn->line_start = conn->cursor = 0;
}

// "T", "w": a text page; the typed input survives it.
void uiconn_show_text(uiconn_rec *conn, owned_buffer payload, int length, int mode)
{
    take_page(conn, std::move(payload), length, mode);
    redraw_if_focus(conn);
}

// "M": a menu whose first item (line 1) is selected. A text without a line
// break has nothing to select and goes through the ordinary redraw.
void uiconn_show_menu(uiconn_rec *conn, owned_buffer payload, int length, int)
{
    take_page(conn, std::move(payload), length, MODE_MENU);
    conn->menu_lines = line_count(conn->text.get());
    menu_item = 1;
    if (!detect_if_have_menu_choice(conn->text.get())) {
        redraw_if_focus(conn);
        return;
    }
    line_down(conn);
    if (is_focus(conn))
        show_menu(conn->text.get(), nullptr);
}

// "i", "p", "I", "P": an input screen with a fresh, empty DTMF entry.
void uiconn_show_input(uiconn_rec *conn, owned_buffer payload, int length, int mode)
{
    size_t edit_size = static_cast<size_t>(length) + REQUEST_PAYLOAD_SLACK;
    owned_buffer edit = zeroed(edit_size);
    owned_buffer input = zeroed(INPUT_SIZE);
    if (!edit || !input) {
        UI_LOG(LOG_FAILED, "FAILED");
        return;
    }
    take_page(conn, std::move(payload), length, mode);
    conn->edit = std::move(edit);
    conn->edit_size = edit_size;
    conn->input = std::move(input);
    conn->input_len = 0;
    conn->pending_key = 0;
    conn->input_method = INPUT_DTMF;
    redraw_if_focus(conn);
}

// "S": "ALPHABET" or "DTMF", compared exactly. A letter on trial is taken as
// typed when the method becomes DTMF: the echo shows it, and DTMF keys would
// go in before it and a submission would leave it out.
void uiconn_select_method(uiconn_rec *conn, owned_buffer payload, int, int)
{
    if (std::strcmp(payload.get(), "ALPHABET") == 0) {
        conn->input_method = INPUT_ALPHABET;
    } else if (std::strcmp(payload.get(), "DTMF") == 0) {
        uiconn_commit_pending(conn);
        conn->input_method = INPUT_DTMF;
    }
}

// "L": the last n characters of the page text count as typed (n in 1..59,
// strtol base 0). A text shorter than n gives all of it; without an input
// screen the command is ignored.
void uiconn_preset_input(uiconn_rec *conn, owned_buffer payload, int, int)
{
    long n = std::strtol(payload.get(), nullptr, 0);
    if (n < 1 || n > PRESET_MAX || !conn->input || !conn->text)
        return;
    size_t text_len = std::strlen(conn->text.get());
    size_t count = std::min(static_cast<size_t>(n), text_len);
    std::memcpy(conn->input.get(), conn->text.get() + text_len - count, count);
    if (is_focus(conn))
        conn->input_len = static_cast<uint8_t>(count);
}

// "m": replaces the typed input and its echo, cut to what both buffers hold;
// ignored without an input screen's entry and echo.
void uiconn_replace_input(uiconn_rec *conn, owned_buffer payload, int, int)
{
    if (!conn->input || !conn->edit)
        return;
    size_t room = std::min<size_t>(INPUT_SIZE, conn->edit_size) - 1;
    size_t count = std::min(std::strlen(payload.get()), room);
    for (char *dest : {conn->input.get(), conn->edit.get()}) {
        std::memcpy(dest, payload.get(), count);
        dest[count] = '\0';
    }
    conn->input_len = static_cast<uint8_t>(count);
    uiconn_entry_replaced(conn);
    uisvr_update_screen(conn->server);
}

// "t": moves the selection down n lines (hexadecimal).
void uiconn_scroll(uiconn_rec *conn, owned_buffer payload, int, int)
{
    auto n = static_cast<int32_t>(std::strtoul(payload.get(), nullptr, 16));
    if (n > 0)
        lines_down(conn, n);
    uisvr_update_screen(conn->server);
    set_cursor(conn->server, conn->cursor);
}

constexpr icon_entry icons[] = {
    {ICON_MUTE, "mute", MUTE_BMP, &mute_window},
    {ICON_VOLUME, "volume", nullptr, nullptr},
    {ICON_PENDING, "pending", CALL_BMP, &pending_window},
};

void set_volume(int8_t state)
{
    show_vol_state = state;
    trace_printf(TRACE_ERR, "vol state=%d\n", show_vol_state);
    if (show_vol_state >= 0)
        show_vol_icon(show_vol_state);
}

// "B": binary sub-code and value. Always pushes the frame.
void uiconn_set_icon(uiconn_rec *, owned_buffer payload, int, int)
{
    const auto value = static_cast<unsigned char>(payload[1]);
    if (const icon_entry *icon = icon_find(static_cast<unsigned char>(payload[0]))) {
        if (!icon->picture)
            set_volume(static_cast<int8_t>(value));
        else if (value == ICON_ON)
            load_image_to_window(icon->picture, *icon->win);
        else
            clear_window(*icon->win);
    }
    sync_fb_traced(log_module, __func__, __LINE__);
}

// "W": the frame is pushed by whatever draws next.
void uiconn_show_wallpaper(uiconn_rec *, owned_buffer, int, int)
{
    load_image_to_window(WALLPAPER_BMP, root);
    uisvr_load_title(uisvr_title_extension());
}

// "G": submits the focus's entry as an "I" packet, as the select key does,
// but an empty entry sends nothing.
void uiconn_submit_input(uiconn_rec *conn, owned_buffer, int, int)
{
    if (is_focus(conn) && conn->input)
        uiconn_submit_entry(conn);
}

constexpr power_entry power_words[] = {
    {"lock", [] { lock_oled_onoff(1); }},
    {"unlock", [] { lock_oled_onoff(0); }},
    {"dison", [] { turn_on_oled(); }},
    {"disoff", [] { oled_onoff(0); }},
};

// "o": display power, the keyword compared without regard to case.
void uiconn_display_power(uiconn_rec *, owned_buffer payload, int, int)
{
    if (const power_entry *entry = power_find(payload.get()))
        entry->action();
}

constexpr command_entry commands[] = {
    {'B', uiconn_set_icon, MODE_NONE, PAYLOAD_ICON,
     "B <sub-code><value>: status icon (2 mute, 3 volume, 4 call pending)"},
    {'G', uiconn_submit_input, MODE_NONE, PAYLOAD_TEXT, "G: submit the typed input as an \"I\" packet"},
    {'I', uiconn_show_input, MODE_FULL_INPUT, PAYLOAD_LINES, "I <markup>: full-screen input screen"},
    {'L', uiconn_preset_input, MODE_NONE, PAYLOAD_TEXT,
     "L <n>: the last n characters of the page count as typed"},
    {'M', uiconn_show_menu, MODE_MENU, PAYLOAD_LINES, "M <menu>: menu"},
    {'P', uiconn_show_input, MODE_FULL_MASKED_INPUT, PAYLOAD_LINES,
     "P <markup>: full-screen masked input screen"},
    {'S', uiconn_select_method, MODE_NONE, PAYLOAD_TEXT, "S ALPHABET|DTMF: input method"},
    {'T', uiconn_show_text, MODE_TEXT, PAYLOAD_LINES, "T <markup>: text page"},
    {'W', uiconn_show_wallpaper, MODE_NONE, PAYLOAD_TEXT, "W: wallpaper and title bar"},
    {'i', uiconn_show_input, MODE_INPUT, PAYLOAD_LINES, "i <markup>: input screen"},
    {'m', uiconn_replace_input, MODE_NONE, PAYLOAD_TEXT, "m <text>: replace the typed input"},
    {'o', uiconn_display_power, MODE_NONE, PAYLOAD_POWER, "o lock|unlock|dison|disoff: display power"},
    {'p', uiconn_show_input, MODE_MASKED_INPUT, PAYLOAD_LINES, "p <markup>: masked input screen"},
    {'t', uiconn_scroll, MODE_NONE, PAYLOAD_TEXT, "t <hex n>: move the selection down n lines"},
    {'w', uiconn_show_text, MODE_FULL_TEXT, PAYLOAD_LINES, "w <markup>: full-screen text page"},
};

// Each byte's place in commands[] plus one, 0 for an unknown byte: the
// dispatch and the tap find a command with one load.
constexpr std::array<unsigned char, 256> command_places = [] {
    std::array<unsigned char, 256> places{};
    for (size_t i = 0; i < std::size(commands); ++i)
        places[commands[i].byte] = static_cast<unsigned char>(i + 1);
    return places;
}();

}  // namespace

const command_entry *command_find(unsigned char cmd)
{
    const unsigned place = command_places[cmd];
    return place ? &commands[place - 1] : nullptr;
}

const icon_entry *icon_find(unsigned char sub_code)
{
    for (const icon_entry &icon : icons)
        if (icon.sub_code == sub_code)
            return &icon;
    return nullptr;
}

const power_entry *power_find(std::string_view text)
{
    for (const power_entry &entry : power_words)
        if (text.size() == std::strlen(entry.word) && strncasecmp(text.data(), entry.word, text.size()) == 0)
            return &entry;
    return nullptr;
}

// An unknown byte's payload is dropped with it, so the stream stays in step.
void uiconn_do_command(uiconn_rec *conn, unsigned char cmd, owned_buffer payload, int length)
{
    if (const command_entry *entry = command_find(cmd))
        entry->handler(conn, std::move(payload), length, entry->mode);
}
