// SPDX-License-Identifier: GPL-2.0-only
// The screen commands clients send: one table, byte to handler, with how each
// reads its payload, and the tables of the icon sub-codes and the power words
// those commands take. A handler either keeps the payload (as the
// connection's new `text`) or frees it. The tap reads the same tables to
// decode a request the way its command does.
#pragma once

#include <string_view>

#include "core/uisvr.h"

struct window;

using command_handler = void (*)(uiconn_rec *conn, owned_buffer payload, int length, int mode);

// How a command reads its payload (up to its first zero byte but for icons).
enum command_payload : unsigned char {
    PAYLOAD_TEXT,   // one string
    PAYLOAD_LINES,  // markup or menu lines
    PAYLOAD_ICON,   // two bytes: an icon's sub-code and its value
    PAYLOAD_POWER,  // a power word
};

struct command_entry {
    unsigned char byte;
    command_handler handler;
    int mode;  // the display mode a page command sets; a masked one hides what its connection sends
    command_payload payload;
    const char *usage;
};

// The entry of a command byte, or null when it is unknown.
const command_entry *command_find(unsigned char cmd);

enum : unsigned char { ICON_ON = 1 };  // the value that shows an icon with a picture

struct icon_entry {
    unsigned char sub_code;
    const char *name;
    const char *picture;  // shown while on; null for the volume, whose value is its level
    window *const *win;
};

// The entry of an icon's sub-code, or null when no icon has it.
const icon_entry *icon_find(unsigned char sub_code);

struct power_entry {
    const char *word;
    void (*action)();
};

// The entry whose word is text, compared without regard to case, or null.
const power_entry *power_find(std::string_view text);

// Carries out one complete request. payload holds length bytes followed by at
// least 128 zero bytes; ownership passes to the command.
void uiconn_do_command(uiconn_rec *conn, unsigned char cmd, owned_buffer payload, int length);
