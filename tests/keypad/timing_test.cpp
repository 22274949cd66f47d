// SPDX-License-Identifier: GPL-2.0-only
// Timed keypad behaviour on the virtual clock: the cadence of the menu
// auto-repeat and what each repeat does, and the hold key without a client.
#include "keypad/lcdctl.h"
#include "keypad_fixture.h"

namespace {

using namespace keypad_test;
using Packets = std::vector<test::Packet>;

class MenuRepeat : public ConnectedKeypadTest {
protected:
    uint64_t lit() { return term().backlight().requests; }
    uint64_t frames() { return term().panel().frames; }
    // Cursor traces so far: set_cursor prints the text screen's rows.
    int cursor_traces() { return count_of(out(), "row 0: line "); }
};

// Every 200 ms after the press one more step, each lighting the keypad and
// redrawing, with neither a packet nor a cursor trace.
TEST_F(MenuRepeat, StepsEveryTwoHundredMillisecondsAndLightsTheKeypad)
{
    page('M', "Title\nOne\nTwo\nThree\nFour\nFive\nSix");
    dispatch('d');
    EXPECT_EQ(packets(), Packets{K('d')});
    const int traces = cursor_traces();
    for (int expected_item = 3; expected_item <= 5; expected_item++) {
        const uint64_t lit_before = lit();
        const uint64_t frames_before = frames();
        advance(199);
        EXPECT_EQ(menu_item, expected_item - 1);
        EXPECT_EQ(lit(), lit_before);
        advance(1);
        EXPECT_EQ(menu_item, expected_item);
        EXPECT_EQ(lit(), lit_before + 1);
        EXPECT_EQ(term().backlight().state, 1);
        EXPECT_EQ(frames(), frames_before + 1);
    }
    EXPECT_EQ(cursor_traces(), traces);
    EXPECT_TRUE(packets().empty());

    dispatch('U');
    advance(1000);
    EXPECT_EQ(menu_item, 5);
    EXPECT_TRUE(packets().empty());
}

// A client that connects takes the focus, which is not on a menu.
TEST_F(MenuRepeat, EndsWhenANewClientTakesTheFocus)
{
    page('M', "Title\nOne\nTwo\nThree");
    dispatch('d');
    advance(200);
    ASSERT_EQ(menu_item, 3);
    auto other = connect();
    const uint64_t lit_before = lit();
    advance(1000);
    EXPECT_EQ(menu_item, 3);
    EXPECT_EQ(lit(), lit_before);
}

using HoldWithoutClient = KeypadTest;

// With nobody connected the keypad bytes wake the terminal but are never
// decoded: a minute's hold neither measures nor resets.
TEST_F(HoldWithoutClient, DoesNothing)
{
    key(SCAN_HOLD_PRESS);
    advance(60000);
    key(SCAN_HOLD_RELEASE);
    const std::string traces = out();
    EXPECT_NE(traces.find("key event 0x03\n"), std::string::npos);
    EXPECT_NE(traces.find("key event 0x83\n"), std::string::npos);
    for (const char *decoded : {"tv1.tv_sec", "tv2.tv_sec", "factory reset", "reset system config"})
        EXPECT_EQ(traces.find(decoded), std::string::npos) << decoded;
    EXPECT_NE(term().read_registry_entry("dev/syscfg", "syscfg").find("SIP_LOCAL_PHONE_NUM"),
              std::string::npos);
}

}  // namespace
