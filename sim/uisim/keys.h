// SPDX-License-Identifier: GPL-2.0-only
// The terminal's keypad as the simulator's front ends offer it: every key by
// the character it gives without the function layer, with its scan code,
// whether the keypad also reports its release, its function-layer character
// and its multi-tap letters, all read from the server's own tables (the
// keypad map and the text entry's letters); only the order, the labels and
// the names are the simulator's.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace uisim {

struct KeypadKey {
    char logical;          // the logical key without the function layer
    uint8_t scan;          // the press
    bool reports_release;  // the release (scan | 0x80) means something too
    const char *name;      // a word for it, or null
    const char *label;     // what the page's key shows
    char layer;            // the character with the function layer; 0: none
    std::string letters;   // what multi-tap gives after the key's own character
};

// In the page's order: the soft keys, the dial keys, FCN and hold.
std::span<const KeypadKey> keypad_keys();
// The key giving this character, or by its name; null when there is none.
const KeypadKey *find_key(char logical);
const KeypadKey *find_key(std::string_view name);
// The scan codes of one press and release.
std::vector<uint8_t> tap_codes(const KeypadKey &key);
// What GET /api/keys serves: the keys and the hold key's factory-reset rule.
nlohmann::json keypad_json();

}  // namespace uisim
