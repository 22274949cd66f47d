// SPDX-License-Identifier: GPL-2.0-only
// The keypad that uisim serves its page (GET /api/keys) against the server's
// own decoder and multi-tap, for every scan code: the key a press gives with
// and without the function layer, whether the release means something, the
// letters; and the factory-reset rule the page draws the hold key with. The
// server in-process on the virtual clock.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "keypad/keymap.h"
#include "keypad/keypad_fixture.h"
#include "keypad/textentry.h"
#include "uisim/keys.h"

namespace {

using json = nlohmann::json;
using keypad_test::scan_of;

class ServedKeys : public keypad_test::KeypadTest {
protected:
    unsigned char decode(unsigned char code) { return keycode_morvane(server(), code); }
    // What the server gives for the code with the function layer on.
    unsigned char decode_layered(unsigned char code)
    {
        decode(scan_of('z'));
        const unsigned char key = decode(code);
        fcn_pressed_timeout(server());
        return key;
    }
    // A release means something when it gives a key or a trace line (the hold key's).
    bool release_does_something(unsigned char code)
    {
        const size_t printed = out().size();
        return decode(code) != 0 || out().size() != printed;
    }
};

// The characters multi-tap steps through after the key's own, as the server's
// text entry does.
std::string multitap_letters(unsigned char key)
{
    std::string letters;
    for (unsigned char c = get_next_char(key, key); c != key && same_key(key, c); c = get_next_char(key, c))
        letters += static_cast<char>(c);
    return letters;
}

TEST_F(ServedKeys, EveryScanCodeIsServedAsTheServerDecodesIt)
{
    const json served = uisim::keypad_json();
    std::map<int, json> by_code;
    for (const json &key : served["keys"])
        by_code[key["code"]] = key;
    for (int code = 0; code < 0x80; ++code) {
        SCOPED_TRACE("scan code " + std::to_string(code));
        const auto scan = static_cast<unsigned char>(code);
        const unsigned char plain = decode(scan);
        const unsigned char layered = decode_layered(scan);
        const bool release = release_does_something(scan | 0x80);
        auto it = by_code.find(code);
        if (it == by_code.end()) {
            EXPECT_EQ(plain, 0);
            EXPECT_EQ(layered, 0);
            EXPECT_FALSE(release);
            continue;
        }
        const json &key = it->second;
        EXPECT_EQ(key["key"], std::string(1, static_cast<char>(plain)));
        if (layered != plain)
            EXPECT_EQ(key["layer"], std::string(1, static_cast<char>(layered)));
        else
            EXPECT_TRUE(key["layer"] == "" || key["layer"] == key["key"]) << key;
        EXPECT_EQ(key["release"], release);
        EXPECT_EQ(key["letters"], multitap_letters(plain));
        EXPECT_FALSE(key["label"].get<std::string>().empty());
    }
    // Every key the page offers, once.
    EXPECT_EQ(by_code.size(), served["keys"].size());
}

// What the page's keys show, for a few that a person knows: the letters of
// the dial keys, the layer, the names the API and the scenarios take.
TEST_F(ServedKeys, DialKeysShowTheirLettersAndTheLayer)
{
    const struct {
        const char *key;
        const char *label;
        const char *layer;
        const char *letters;
        const char *name;
    } rows[] = {
        {"2", "2", "g", "abcABC", ""}, {"7", "7", "q", "pqrsPQRS", ""}, {"0", "0", "y", "+-", ""},
        {"1", "1", "G", "", ""},       {"S", "OK", "", "", "select"},   {"z", "FCN", "", "", "fcn"},
        {"h", "hold", "", "", "hold"},
    };
    const json served = uisim::keypad_json();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.key);
        const auto key = std::find_if(served["keys"].begin(), served["keys"].end(),
                                      [&](const json &k) { return k["key"] == row.key; });
        ASSERT_NE(key, served["keys"].end());
        EXPECT_EQ((*key)["label"], row.label);
        EXPECT_EQ((*key)["layer"], row.layer);
        EXPECT_EQ((*key)["letters"], row.letters);
        EXPECT_EQ((*key)["name"], row.name);
    }
    EXPECT_EQ(served["factory_reset"], (json{{"key", "h"}, {"whole_seconds_over", 10}}));
}

}  // namespace
