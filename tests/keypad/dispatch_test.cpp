// SPDX-License-Identifier: GPL-2.0-only
// Key dispatch: what each logical key does by the focus's mode, which client
// receives it, the menu keys' repeat on the virtual clock, keys with no client
// connected, and the keypad callback's reading of dev/kbd.
#include <functional>
#include <memory>

#include "core/lcdctl.h"
#include "keypad/keymap.h"
#include "keypad_fixture.h"

namespace {

using namespace keypad_test;
using Packets = std::vector<test::Packet>;

using Dispatch = ConnectedKeypadTest;

TEST_F(Dispatch, SelectOnAMenuReportsTheLineAndNoKey)
{
    page('M', "Title\nOne\nTwo\nThree");
    page('t', "1");
    type("S");
    EXPECT_EQ(packets(), Packets{C("2")});
    type("Y");  // not a menu key
    EXPECT_EQ(packets(), Packets{K('Y')});
}

TEST_F(Dispatch, DtmfHashSubmitsTheEntryInsteadOfReportingIt)
{
    input_screen('i', "DTMF");
    type("5");
    EXPECT_EQ(entry(), "5");
    EXPECT_EQ(echo(), "5");
    type("23#");
    EXPECT_EQ(packets(), (Packets{K('5'), K('2'), K('3'), I("523")}));
    EXPECT_EQ(count_of(out(), " Filter the # in dial \n "), 1);

    type("#");  // on the empty entry it is only a key
    EXPECT_EQ(packets(), Packets{K('#')});
    EXPECT_EQ(count_of(out(), " Filter the # in dial \n "), 1);
}

TEST_F(Dispatch, SubmitKeysOnInputScreens)
{
    struct {
        char screen;
        const char *method;
        const char *keys;
        Packets expected;
    } cases[] = {
        {'i', "DTMF", "Y", {K('Y')}},
        {'i', "DTMF", "S", {K('S')}},
        {'I', "DTMF", "42Y", {K('4'), K('2'), I("42")}},
        {'i', "ALPHABET", "2S", {K('2'), I("2")}},  // the pending letter is committed first
        {'P', "ALPHABET", "22", {K('2'), K('2')}},
    };
    for (const auto &c : cases) {
        input_screen(c.screen, c.method);
        type(c.keys);
        EXPECT_EQ(packets(), c.expected) << c.screen << " " << c.method << " " << c.keys;
    }
    type("Y");
    EXPECT_EQ(packets(), Packets{I("a")});
}

TEST_F(Dispatch, KeysOnTextPagesAreOnlyReported)
{
    page('T', "disp\n<MHello\n");
    type("S1C");
    page('w', "disp\n<MHello\n");
    type("Y#");
    EXPECT_EQ(packets(), (Packets{K('S'), K('1'), K('C'), K('Y'), K('#')}));
}

TEST_F(Dispatch, FcnIsReportedButNeverEntered)
{
    input_screen('i', "ALPHABET");
    type("z");
    EXPECT_EQ(packets(), Packets{K('z')});
    EXPECT_EQ(entry(), "");
    EXPECT_EQ(echo(), "");
    EXPECT_EQ(focus()->pending_key, 0);
}

TEST_F(Dispatch, RGoesToThePrimaryClient)
{
    auto second = connect();
    request(*second, 'i', INPUT_PAGE);
    type("z#1");  // the layer's 'R', and 'G' while the layer lasts
    EXPECT_EQ(packets(), Packets{K('R')});
    pump();
    EXPECT_EQ(second->packets(), (Packets{K('z'), K('G')}));
}

// A letter pending before 'R', 'M' or 'B' waits for the next entry key or a submit.
TEST_F(Dispatch, RMAndBHoldThePendingLetter)
{
    input_screen('i', "ALPHABET");
    for (const char *keys : {"z#", "z4"}) {
        type("2");
        type(keys);
        advance(2000);
        EXPECT_EQ(entry(), "") << keys;
        EXPECT_EQ(focus()->pending_key, '2') << keys;
        type("S");
        page('i', INPUT_PAGE);
        page('S', "ALPHABET");
    }
    type("2B");
    advance(2000);
    EXPECT_EQ(entry(), "2");
    EXPECT_EQ(focus()->pending_key, 'B');
    type("Y");
    EXPECT_EQ(packets(), (Packets{K('2'), K('z'), K('R'), I("2"), K('2'), K('z'), K('M'), I("2"), K('2'),
                                  K('B'), I("2B")}));
}

// Every 200 ms after the press one more step, each lighting the keypad and
// redrawing, with neither a packet nor a cursor trace; the release of either
// menu key ends it. The line reached is what select reports.
TEST_F(Dispatch, MenuKeysStepAndRepeatUntilReleased)
{
    auto lit = [&] { return term().backlight().requests; };
    auto frames = [&] { return term().panel().frames; };
    auto select = [&] {
        type("S");
        return packets();
    };
    // set_cursor prints the text screen's rows.
    auto cursor_traces = [&] { return count_of(out(), "row 0: line "); };
    page('M', "Title\nOne\nTwo\nThree\nFour\nFive\nSix");
    dispatch('d');
    EXPECT_EQ(packets(), Packets{K('d')});
    const int traces = cursor_traces();
    for (int expected_item = 3; expected_item <= 5; expected_item++) {
        uint64_t lit_before = lit();
        advance(199);
        EXPECT_EQ(lit(), lit_before);
        EXPECT_EQ(select(), Packets{C(std::to_string(expected_item - 1))});
        lit_before = lit();
        const uint64_t frames_before = frames();
        advance(1);
        EXPECT_EQ(lit(), lit_before + 1);
        EXPECT_EQ(term().backlight().state, 1);
        EXPECT_EQ(frames(), frames_before + 1);
    }
    EXPECT_EQ(cursor_traces(), traces);
    EXPECT_TRUE(packets().empty());
    dispatch('D');
    advance(1000);
    EXPECT_EQ(select(), Packets{C("5")});

    dispatch('u');
    advance(200);
    EXPECT_EQ(select(), (Packets{K('u'), C("3")}));
    dispatch('U');
    advance(1000);
    EXPECT_EQ(select(), Packets{C("3")});

    dispatch('d');
    dispatch('U');
    advance(1000);
    // Only the presses are reported, not the repeats or releases.
    EXPECT_EQ(select(), (Packets{K('d'), C("4")}));
}

// The repeat ends when the focus leaves the menu: for another page of the
// same client, or for a client that connects (its focus is not on a menu).
// Once the menu is left, a step would only show as a redraw.
TEST_F(Dispatch, MenuRepeatEndsWhenTheFocusLeavesTheMenu)
{
    std::unique_ptr<test::Client> other;
    const struct {
        const char *leave_by;
        int ms_before;  // repeating before the focus leaves
        std::function<void()> leave;
        Packets reported;  // to the first client after it left, the second 'd' where it has the focus
    } cases[] = {
        {"another page", 0, [&] { page('T', "disp\n<MHello\n"); }, {K('d')}},
        {"a new client", 200, [&] { other = connect(); }, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.leave_by);
        page('M', "Title\nOne\nTwo\nThree");
        dispatch('d');
        advance(c.ms_before);
        const int item = 2 + c.ms_before / 200;
        ASSERT_EQ(packets(), Packets{K('d')});
        type("S");
        ASSERT_EQ(packets(), Packets{C(std::to_string(item))});
        c.leave();
        const uint64_t lit_before = term().backlight().requests;
        const uint64_t frames_before = term().panel().frames;
        advance(1000);
        EXPECT_EQ(term().panel().frames, frames_before);
        EXPECT_EQ(term().backlight().requests, lit_before);
        dispatch('d');  // not a menu any more: only reported
        EXPECT_EQ(term().panel().frames, frames_before);
        EXPECT_EQ(packets(), c.reported);
    }
}

// Every byte read is a key event of its own, also when the keypad driver
// hands over several in one write: each wakes the backlight (its log line and
// its GPIO request) and the display, and is traced and decoded.
TEST_F(Dispatch, EveryKeyWakesBacklightAndDisplayFirst)
{
    const struct {
        const char *name;
        std::vector<uint8_t> codes;
        const char *traces;
        Packets expected;
    } cases[] = {
        {"one key", {scan_of('1')}, "key event 0x53\n", {K('1')}},
        {"two keys in one write",
         {scan_of('1'), scan_of('2')},
         "key event 0x53\nkey event 0x52\n",
         {K('1'), K('2')}},
        {"a press and its release in one write",
         {scan_of('3'), 0xd1},
         "key event 0x51\nkey event 0xd1\n",
         {K('3')}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t lit = term().backlight().requests;
        const uint64_t frames = term().panel().frames;
        const int logged = count_of(err(), "id=7 state=1");
        term().keys(c.codes);
        pump();
        const int n = static_cast<int>(c.codes.size());
        EXPECT_EQ(term().backlight().requests, lit + n);
        EXPECT_EQ(count_of(err(), "id=7 state=1"), logged + n);
        EXPECT_EQ(term().backlight().state, 1);
        EXPECT_GE(term().panel().frames, frames + 1);
        EXPECT_NE(out().find(c.traces), std::string::npos);
        EXPECT_EQ(packets(), c.expected);
    }
}

TEST_F(Dispatch, NoClientNoKey)
{
    client->close();
    pump();
    ASSERT_EQ(server()->focus, nullptr);
    type("z2");
    EXPECT_NE(out().find("key event 0x73\nkey event 0x52\n"), std::string::npos);
    EXPECT_EQ(out().find("fcn pressed"), std::string::npos);
    // The FCN was not decoded: a client that comes now gets the plain key.
    open_client();
    type("1");
    EXPECT_EQ(packets(), Packets{K('1')});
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

// The FIFO's writer leaving is no key: the FIFO is opened again and waits for
// the next writer, whose keys arrive. A writer that comes and goes without a
// key makes it rest for a second before it is opened again.
TEST_F(Dispatch, KeypadEndOfFileOpensTheFifoAgainForTheNextWriter)
{
    const std::string reopened = "end of file on /dev/kbd: opened again";
    term().clear_requests();
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        term().close_keypad();
        pump();  // would not return if the watch kept reporting
        EXPECT_NE(app_context_of(uisvr_keypad_callback), nullptr);
        EXPECT_EQ(count_of(err(), reopened), round);
        EXPECT_TRUE(packets().empty());
        EXPECT_TRUE(term().requests().empty()) << "neither the backlight nor the display is woken";

        term().open_keypad();
        type("5");
        EXPECT_EQ(packets(), std::vector<test::Packet>{K('5')});
        term().clear_requests();
    }

    term().close_keypad();
    pump();
    term().open_keypad();
    term().close_keypad();
    pump();
    EXPECT_EQ(app_context_of(uisvr_keypad_callback), nullptr) << "resting";
    advance(999);
    EXPECT_EQ(app_context_of(uisvr_keypad_callback), nullptr);
    advance(1);
    EXPECT_NE(app_context_of(uisvr_keypad_callback), nullptr);
    EXPECT_EQ(count_of(err(), reopened), 3);
    term().open_keypad();
    type("7");
    EXPECT_EQ(packets(), std::vector<test::Packet>{K('7')});
}

}  // namespace
