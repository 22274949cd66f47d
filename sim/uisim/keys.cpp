// SPDX-License-Identifier: GPL-2.0-only
// The keypad table, derived once from the server's keypad map and its
// multi-tap letters, so that the simulator, its page and the server cannot
// disagree about a scan code.
#include "uisim/keys.h"

#include <nlohmann/json.hpp>

#include "keypad/keymap.h"
#include "keypad/textentry.h"

namespace uisim {
namespace {

// Answers key lookups from one constant table, by character or by name, and turns a found key into
// the codes a tap sends. The lookups return pointers into that table, and tap_codes() takes such
// an entry.
constexpr uint8_t kReleaseBit = 0x80;

// The front of the simulated terminal: each key by the character it gives,
// in the page's order (three to a row, as on a phone), with what the page's
// key says and the word a person may use for it.
struct PanelKey {
    char logical;
    const char *label;
    const char *name;
};

constexpr PanelKey kPanel[] = {
    {'W', "W", nullptr},          {'w', "w", nullptr},          {'V', "V", nullptr},
    {'l', "◀", nullptr},          {KEY_SELECT, "OK", "select"}, {'r', "▶", nullptr},
    {KEY_UNECHOED, "B", nullptr}, {KEY_DELETE, "C", "clear"},   {KEY_SUBMIT, "Y", "submit"},
    {'1', "1", nullptr},          {'2', "2", nullptr},          {'3', "3", nullptr},
    {'4', "4", nullptr},          {'5', "5", nullptr},          {'6', "6", nullptr},
    {'7', "7", nullptr},          {'8', "8", nullptr},          {'9', "9", nullptr},
    {KEY_STAR, "*", nullptr},     {'0', "0", nullptr},          {KEY_HASH, "#", nullptr},
    {KEY_FCN, "FCN", "fcn"},      {KEY_HOLD, "hold", "hold"},
};

const keymap_entry *entry_of(unsigned char code)
{
    for (const keymap_entry &e : keymap_entries())
        if (e.code == code)
            return &e;
    return nullptr;
}

// The multi-tap letters after the key's own character ("abcABC" for 2).
std::string letters_of(char logical)
{
    for (const char *letters : key_letters)
        if (letters[0] == logical)
            return letters + 1;
    return {};
}

// A panel key takes the press of the map that gives its character; one the
// map has no press for is not offered.
std::vector<KeypadKey> derive_keys()
{
    std::vector<KeypadKey> keys;
    for (const PanelKey &panel : kPanel) {
        for (const keymap_entry &e : keymap_entries()) {
            if (e.code & kReleaseBit || e.key != static_cast<unsigned char>(panel.logical))
                continue;
            keys.push_back({panel.logical, e.code, entry_of(e.code | kReleaseBit) != nullptr, panel.name,
                            panel.label, static_cast<char>(e.layer), letters_of(panel.logical)});
            break;
        }
    }
    return keys;
}

}  // namespace

std::span<const KeypadKey> keypad_keys()
{
    static const std::vector<KeypadKey> keys = derive_keys();
    return keys;
}

const KeypadKey *find_key(char logical)
{
    for (const KeypadKey &key : keypad_keys())
        if (key.logical == logical)
            return &key;
    return nullptr;
}

const KeypadKey *find_key(std::string_view name)
{
    for (const KeypadKey &key : keypad_keys())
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

nlohmann::json keypad_json()
{
    nlohmann::json keys = nlohmann::json::array();
    for (const KeypadKey &key : keypad_keys())
        keys.push_back({{"key", std::string(1, key.logical)},
                        {"code", key.scan},
                        {"release", key.reports_release},
                        {"name", key.name ? key.name : ""},
                        {"label", key.label},
                        {"layer", key.layer ? std::string(1, key.layer) : ""},
                        {"letters", key.letters}});
    // The server compares the whole seconds of its clock at the press and at
    // the release: a page shows the moment a release would reset from that.
    return {
        {"keys", keys},
        {"factory_reset", {{"key", std::string(1, KEY_HOLD)}, {"whole_seconds_over", FACTORY_RESET_HOLD_S}}}};
}

}  // namespace uisim
