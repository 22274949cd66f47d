// SPDX-License-Identifier: GPL-2.0-only
// The keypad table: codes as the keypad driver delivers them.
#include "uisim/keys.h"

#include "keypad/keymap.h"

namespace uisim {
namespace {

// Answers key lookups from one constant table, by character or by name, and turns a found key into
// the codes a tap sends. The lookups return pointers into that table, and tap_codes() takes such
// an entry.
constexpr uint8_t kReleaseBit = 0x80;

constexpr KeypadKey kKeys[] = {
    {'1', 0x53, false, nullptr},         {'2', 0x52, false, nullptr},        {'3', 0x51, false, nullptr},
    {'4', 0x43, false, nullptr},         {'5', 0x42, false, nullptr},        {'6', 0x41, false, nullptr},
    {'7', 0x33, false, nullptr},         {'8', 0x32, false, nullptr},        {'9', 0x31, false, nullptr},
    {KEY_STAR, 0x23, false, nullptr},    {'0', 0x22, false, nullptr},        {KEY_HASH, 0x21, false, nullptr},
    {KEY_UNECHOED, 0x01, true, nullptr}, {KEY_SUBMIT, 0x02, true, "submit"}, {KEY_HOLD, 0x03, true, "hold"},
    {KEY_SELECT, 0x11, true, "select"},  {KEY_DELETE, 0x12, true, "clear"},  {'V', 0x13, false, nullptr},
    {'W', 0x61, false, nullptr},         {'w', 0x62, false, nullptr},        {'r', 0x71, false, nullptr},
    {'l', 0x72, false, nullptr},         {KEY_FCN, 0x73, false, "fcn"},
};

}  // namespace

std::span<const KeypadKey> keypad_keys() { return kKeys; }

const KeypadKey *find_key(char logical)
{
    // The characters are distinct, so the order of the table does not affect the result.
    for (const KeypadKey &key : kKeys)
        if (key.logical == logical)
            return &key;
    return nullptr;
}

const KeypadKey *find_key(std::string_view name)
{
    // Unnamed keys are skipped first, since comparing with a null name would read through it.
    for (const KeypadKey &key : kKeys)
        if (key.name && name == key.name)
            return &key;
    return nullptr;
}

std::vector<uint8_t> tap_codes(const KeypadKey &key)
{
    // A key with reports_release gives two codes: KEY_SUBMIT gives 0x02, 0x82, while '1' gives
    // just 0x53.
    if (key.reports_release)
        return {key.scan, static_cast<uint8_t>(key.scan | kReleaseBit)};
    return {key.scan};
}

}  // namespace uisim
