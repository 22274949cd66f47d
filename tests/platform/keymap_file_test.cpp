// SPDX-License-Identifier: GPL-2.0-only
// The evdev keypad's key map: a good file, bad lines with their numbers, a
// map without keys, and the built-in map against the terminal's keypad.
#include <linux/input-event-codes.h>
#include <set>

#include <gtest/gtest.h>

#include "platform/keymap_file.h"

namespace {

// A key's name by its code, null if there is none: for the messages.
const char *key_name(int code)
{
    // A linear search in which the first entry with the code wins. Running off the end of the
    // table gives null, as the last test checks with code 0.
    for (const key_name_entry &entry : kernel_key_names())
        if (entry.code == code)
            return entry.name;
    return nullptr;
}

// Joins the problems in the order reported, each as "line: text" and a newline. One comparison of
// the result thus checks numbers, wording, order and that nothing extra was reported, and an empty
// string means no problem.
std::string problems_text(const std::vector<keymap_problem> &problems)
{
    std::string text;
    for (const keymap_problem &p : problems)
        text += std::to_string(p.line) + ": " + p.text + "\n";
    return text;
}

TEST(KeymapFile, AGoodFileBindsPressesAndTheReleasesItNames)
{
    std::vector<keymap_problem> problems;
    // Besides plain lines the text holds a blank line, leading spaces, a tab between fields, a
    // comment after a binding, a decimal scan code, a key given by number (30 is KEY_A), a CRLF
    // ending and a last line without a newline.
    const key_map map = keymap_parse("# a comment\n"
                                     "\n"
                                     "KEY_1 0x53\n"
                                     "  KEY_ENTER\t0x11 0x91   # select\n"
                                     "BTN_0 83\n"
                                     "30 0x03 0x83\r\n"
                                     "KEY_NUMERIC_POUND 0x21",
                                     problems);
    EXPECT_EQ(problems_text(problems), "");
    EXPECT_EQ(map.count, 5);
    // A release of -1 means that the line named none, and KEY_2, absent from the text, has -1 for
    // both. Decimal 83 is 0x53, so BTN_0 and KEY_1 share a press: two keys may give the same scan
    // code.
    struct Case {
        int code;
        int press, release;
    } cases[] = {
        {KEY_1, 0x53, -1},   {KEY_ENTER, 0x11, 0x91},       {BTN_0, 83, -1},
        {KEY_A, 0x03, 0x83}, {KEY_NUMERIC_POUND, 0x21, -1}, {KEY_2, -1, -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(map.keys[c.code].press, c.press) << c.code;
        EXPECT_EQ(map.keys[c.code].release, c.release) << c.code;
    }
}

TEST(KeymapFile, BadLinesAreReportedWithTheirNumbers)
{
    std::vector<keymap_problem> problems;
    const key_map map = keymap_parse("KEY_1 0x53\n"
                                     "KEY_NOPE 0x52\n"
                                     "KEY_2\n"
                                     "KEY_3 0x51 0xD1 0x00\n"
                                     "KEY_4 0x80\n"
                                     "KEY_5 0x1G\n"
                                     "KEY_6 -0\n"
                                     "KEY_7 0x33 0xB4\n"
                                     "KEY_8 0x32 0x32\n"
                                     "KEY_1 0x53\n"
                                     "768 0x01\n"
                                     "0 0x01\n"
                                     "KEY_9 0x31\n",
                                     problems);
    EXPECT_EQ(problems_text(problems), "2: unknown key 'KEY_NOPE'\n"
                                       "3: a key and the scan code of its press are needed\n"
                                       "4: more than a key, a press and a release: '0x00'\n"
                                       "5: '0x80' is no scan code of a press (0x00 to 0x7f)\n"
                                       "6: '0x1G' is no scan code of a press (0x00 to 0x7f)\n"
                                       "7: '-0' is no scan code of a press (0x00 to 0x7f)\n"
                                       "8: '0xB4' is not the release of 0x33 (0xb3)\n"
                                       "9: '0x32' is not the release of 0x32 (0xb2)\n"
                                       "10: KEY_1 is mapped already, on line 1\n"
                                       "11: unknown key '768'\n"
                                       "12: unknown key '0'\n");
    // The good lines are read all the same, for the report; the map is not used.
    EXPECT_EQ(map.count, 2);
}

TEST(KeymapFile, AMapWithoutKeysIsNotUsable)
{
    for (const char *text : {"", "\n\n", "# only a comment\n   # and another\n"}) {
        std::vector<keymap_problem> problems;
        keymap_parse(text, problems);
        EXPECT_EQ(problems_text(problems), "0: no key in the map\n") << text;
    }
}

// Each key of the terminal's keypad by its scan code, and whether its
// release counts (those five report it).
struct TerminalKey {
    int scan;
    bool release;
};
// The scan codes must stay distinct, since the test below compares the table's size with a count
// of distinct codes.
constexpr TerminalKey terminal_keys[] = {
    {0x53, false}, {0x52, false}, {0x51, false}, {0x43, false}, {0x42, false}, {0x41, false},
    {0x33, false}, {0x32, false}, {0x31, false}, {0x23, false}, {0x22, false}, {0x21, false},
    {0x01, true},  {0x02, true},  {0x03, true},  {0x11, true},  {0x12, true},  {0x13, false},
    {0x61, false}, {0x62, false}, {0x71, false}, {0x72, false}, {0x73, false},
};

// The built-in map gives every key of the terminal's keypad, each with its
// release exactly where the terminal reports it, and nothing else; a 4 x 5
// phone keypad's twenty keys and a PC keyboard's digits have a binding.
TEST(KeymapFile, TheBuiltInMapCoversTheTerminalsKeypad)
{
    std::vector<keymap_problem> problems;
    const key_map map = keymap_parse(keymap_default_text(), problems);
    ASSERT_EQ(problems_text(problems), "");

    // A set, because several keys may give the same scan code and each counts once.
    std::set<int> given;
    for (int code = 0; code < KEYMAP_CODES; ++code) {
        const key_binding &b = map.keys[code];
        // A negative press marks a code without a binding.
        if (b.press < 0)
            continue;
        given.insert(b.press);
        const TerminalKey *key = nullptr;
        for (const TerminalKey &k : terminal_keys)
            if (k.scan == b.press)
                key = &k;
        // This has to end the test on a scan code outside the table, as the next check reads
        // through the pointer.
        ASSERT_NE(key, nullptr) << key_name(code) << " gives 0x" << std::hex << b.press;
        // For example 0x11 must come with 0x91, while 0x13, whose release does not count, must
        // have -1.
        EXPECT_EQ(b.release, key->release ? (b.press | 0x80) : -1) << key_name(code);
    }
    // Every code in the set was found in the table, so equal sizes mean that no terminal key is
    // missing.
    EXPECT_EQ(given.size(), std::size(terminal_keys));

    const char *bound[] = {"KEY_NUMERIC_0", "KEY_NUMERIC_1", "KEY_NUMERIC_2",    "KEY_NUMERIC_3",
                           "KEY_NUMERIC_4", "KEY_NUMERIC_5", "KEY_NUMERIC_6",    "KEY_NUMERIC_7",
                           "KEY_NUMERIC_8", "KEY_NUMERIC_9", "KEY_NUMERIC_STAR", "KEY_NUMERIC_POUND",
                           "KEY_OK",        "KEY_CLEAR",     "KEY_BACK",         "KEY_SEND",
                           "KEY_SETUP",     "KEY_FN",        "KEY_UP",           "KEY_DOWN",
                           "KEY_0",         "KEY_9",         "KEY_KP5",          "KEY_ENTER",
                           "KEY_BACKSPACE", "KEY_ESC"};
    // The name becomes an index through key_code, which gives -1 for an unknown name, so the list
    // may hold only names it knows.
    for (const char *name : bound)
        EXPECT_GE(map.keys[key_code(name)].press, 0) << name;
}

TEST(KeymapFile, KeysAreNamedAsTheKernelNamesThem)
{
    EXPECT_EQ(key_code("KEY_A"), KEY_A);
    EXPECT_EQ(key_code("KEY_NUMERIC_POUND"), KEY_NUMERIC_POUND);
    EXPECT_EQ(key_code("BTN_TRIGGER_HAPPY40"), BTN_TRIGGER_HAPPY40);
    // KEY_MAX is a limit and not a key, so it has no code here; the next line shows that case
    // matters.
    EXPECT_EQ(key_code("KEY_MAX"), -1);
    EXPECT_EQ(key_code("key_a"), -1);
    EXPECT_STREQ(key_name(KEY_ENTER), "KEY_ENTER");
    EXPECT_EQ(key_name(0), nullptr);
}

}  // namespace
