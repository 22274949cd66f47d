// SPDX-License-Identifier: GPL-2.0-only
// The terminal's keypad as the simulator's front ends offer it: every key by
// the character it gives without the function layer, its scan code, and
// whether the keypad also reports its release.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace uisim {

struct KeypadKey {
    char logical;          // the logical key without the function layer
    uint8_t scan;          // the press
    bool reports_release;  // the release (scan | 0x80) means something too
    const char *name;      // a word for it, or null
};

std::span<const KeypadKey> keypad_keys();
// The key giving this character, or by its name; null when there is none.
const KeypadKey *find_key(char logical);
const KeypadKey *find_key(std::string_view name);
// The scan codes of one press and release.
std::vector<uint8_t> tap_codes(const KeypadKey &key);

}  // namespace uisim
