// SPDX-License-Identifier: GPL-2.0-only
// The key map of an evdev keypad: which of the kernel's key codes (KEY_*,
// BTN_*, as in linux/input-event-codes.h, or their numbers) give which of the
// terminal's scan codes, so that the keypad decoder above sees what the
// terminal's own keypad sends. One key a line: its name, the scan code of
// its press and, for the keys whose release the terminal's keypad reports,
// the release's code (the press's with bit 7 set); "#" starts a comment.
//     KEY_ENTER   0x11  0x91    # select, whose release counts
//     KEY_1       0x53
// A key the table does not know, a code out of range, a release that is not
// its press's, a key given twice are bad lines. A map with a bad line or
// without a key is not used: a keypad that lost a key to a typing error
// (the hold key, say) would be worse than none.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum : int { KEYMAP_CODES = 0x300 };  // KEY_CNT: every key code there is

// The scan codes one key gives; -1 where it gives none.
struct key_binding {
    int16_t press = -1;
    int16_t release = -1;
};

struct key_map {
    std::array<key_binding, KEYMAP_CODES> keys{};
    int count = 0;  // keys with a binding
};

struct keymap_problem {
    int line;  // from 1; 0 for the map as a whole
    std::string text;
};

// The map of text; what is wrong with it in problems, one a bad line, in
// order (and one more when it holds no key). The map is for use only when
// problems is empty.
key_map keymap_parse(std::string_view text, std::vector<keymap_problem> &problems);

// The map in force when none is given: a 4 x 5 phone keypad and a PC
// keyboard (src/platform/default.keymap, built in).
std::string_view keymap_default_text();

// The kernel's key names with their codes: every KEY_* and BTN_* of
// linux/input-event-codes.h (generated from it by src/platform/keymap.cmake).
struct key_name_entry {
    const char *name;
    int code;
};
std::span<const key_name_entry> kernel_key_names();

// A key's code by its name (KEY_A, BTN_0), -1 if there is none.
int key_code(std::string_view name);
