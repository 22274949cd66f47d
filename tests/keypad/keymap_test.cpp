// SPDX-License-Identifier: GPL-2.0-only
// Scan-code decoding: the keypad map, the function layer, the hold flags and
// the hold-key gesture, on the virtual clock.
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "keypad/keymap.h"
#include "keypad_fixture.h"

namespace {

using namespace keypad_test;

struct map_row {
    uint8_t code;
    unsigned char key;
    unsigned char layer;  // 0: the same key with the layer on
};

// The whole keypad map; every other byte yields no key.
const map_row keypad_map[] = {
    {0x01, 'B', 0},   {0x02, 'Y', 0},   {0x03, 'h', 0},   {0x11, 'S', 0},   {0x12, 'C', 0},
    {0x13, 'V', 0},   {0x21, '#', 'R'}, {0x22, '0', 'y'}, {0x23, '*', '*'}, {0x31, '9', 'p'},
    {0x32, '8', 'a'}, {0x33, '7', 'q'}, {0x41, '6', 'E'}, {0x42, '5', 'L'}, {0x43, '4', 'M'},
    {0x51, '3', 's'}, {0x52, '2', 'g'}, {0x53, '1', 'G'}, {0x61, 'W', 0},   {0x62, 'w', 0},
    {0x71, 'r', 0},   {0x72, 'l', 0},   {0x73, 'z', 0},   {0x81, 'b', 0},   {0x82, 'Z', 0},
    {0x83, 0, 0},     {0x91, 'A', 0},   {0x92, 0xC1, 0},
};

using Keymap = KeypadTest;

// The layer is switched by keys, as on the keypad: FCN starts it and the
// layered '6' ('E') ends it; neither lets time pass.
TEST_F(Keymap, DecodesEveryScanCodeWithAndWithoutTheLayer)
{
    const auto layer = [&](bool on) { keycode_morvane(server(), on ? scan_of('z') : scan_of('6')); };
    std::map<int, map_row> rows;
    for (const map_row &row : keypad_map)
        rows[row.code] = row;
    for (int code = 0; code < 256; code++) {
        auto it = rows.find(code);
        unsigned char plain = it == rows.end() ? 0 : it->second.key;
        unsigned char layered = it == rows.end() ? 0 : it->second.layer ? it->second.layer : plain;
        layer(false);
        EXPECT_EQ(keycode_morvane(server(), static_cast<uint8_t>(code)), plain) << "code " << code;
        layer(true);
        EXPECT_EQ(keycode_morvane(server(), static_cast<uint8_t>(code)), layered) << "code " << code;
    }
}

TEST_F(Keymap, LayerLastsOneAndAHalfSecondsFromTheLastFcn)
{
    open_client();
    type("z28");
    EXPECT_EQ(packets(), (std::vector<test::Packet>{K('z'), K('g'), K('a')}));
    advance(1499);
    type("2");
    EXPECT_EQ(packets(), std::vector<test::Packet>{K('g')});
    advance(1);
    EXPECT_EQ(count_of(out(), "fcn pressed timeout\n"), 1);
    type("2");
    EXPECT_EQ(packets(), std::vector<test::Packet>{K('2')});

    // A second FCN starts the period anew.
    type("z");
    advance(1000);
    type("z");
    advance(1400);
    type("1");
    advance(100);
    type("1");
    EXPECT_EQ(packets(), (std::vector<test::Packet>{K('z'), K('z'), K('G'), K('1')}));
    EXPECT_EQ(count_of(out(), "fcn pressed\n"), 3);
}

TEST_F(Keymap, LayerEndsOnlyWithEMAndS)
{
    struct {
        const char *keys;
        std::vector<test::Packet> expected;
    } cases[] = {
        {"z66", {K('z'), K('E'), K('6')}}, {"z44", {K('z'), K('M'), K('4')}},
        {"z33", {K('z'), K('s'), K('3')}}, {"z*2", {K('z'), K('*'), K('g')}},
        {"zS2", {K('z'), K('S'), K('g')}},  // keys outside the dial keys leave it alone
    };
    open_client();
    for (const auto &c : cases) {
        advance(1500);  // the layer a case leaves on has ended
        type(c.keys);
        EXPECT_EQ(packets(), c.expected) << c.keys;
    }
}

TEST_F(Keymap, CodesOutsideTheMapYieldNothingButWakeTheTerminal)
{
    open_client();
    for (uint8_t code : {0x00, 0x93, 0xF1}) {
        uint64_t lit = term().backlight().requests;
        uint64_t frames = term().panel().frames;
        key(code);
        EXPECT_GT(term().backlight().requests, lit);
        EXPECT_GT(term().panel().frames, frames);
    }
    EXPECT_TRUE(packets().empty());
    EXPECT_NE(out().find("key event 0x00\nkey event 0x93\nkey event 0xf1\n"), std::string::npos);
}

TEST_F(Keymap, HoldFlagsTrace)
{
    open_client();
    key(SCAN_HOLD_PRESS);
    key(scan_of('B'));  // hold started, no dial key yet
    type("5B");         // a dial key turns it into a hold in progress
    type("SB");         // select clears it
    key(SCAN_HOLD_PRESS);
    key(SCAN_HOLD_PRESS);  // the second press toggles it off again
    type("5B");
    std::string traces;
    std::string all = out();
    for (size_t at = all.find("hld_start"); at != std::string::npos; at = all.find("hld_start", at + 1))
        traces += all.substr(at, all.find('\n', at) - at + 1);
    EXPECT_EQ(traces, "hld_start 1, hld_progress 0\n"
                      "hld_start 0, hld_progress 1\n"
                      "hld_start 0, hld_progress 0\n"
                      "hld_start 0, hld_progress 0\n");
}

struct hold_case {
    long long press_ms;
    long long release_ms;
    bool resets;
};

void PrintTo(const hold_case &c, std::ostream *os) { *os << c.press_ms << " to " << c.release_ms << " ms"; }

class HoldKey : public KeypadTest, public ::testing::WithParamInterface<hold_case> {};

// Only the whole seconds of the monotonic clock count, and they must differ by more than 10.
TEST_P(HoldKey, ResetsAfterMoreThanTenWholeSeconds)
{
    const hold_case &c = GetParam();
    open_client();
    advance(c.press_ms);
    key(SCAN_HOLD_PRESS);
    advance(c.release_ms - c.press_ms);
    key(SCAN_HOLD_RELEASE);
    EXPECT_EQ(packets(), std::vector<test::Packet>{K('h')});  // the release yields no key

    std::string traces = out();
    int press_s = static_cast<int>(c.press_ms / 1000);
    int release_s = static_cast<int>(c.release_ms / 1000);
    EXPECT_NE(traces.find("tv1.tv_sec " + std::to_string(press_s) + "\n"), std::string::npos);
    EXPECT_NE(traces.find("tv2.tv_sec " + std::to_string(release_s) + ", tv1.tv_sec " +
                          std::to_string(press_s) + "\n"),
              std::string::npos);
    EXPECT_EQ(count_of(traces, "factory reset\n"), c.resets ? 1 : 0);
    EXPECT_EQ(count_of(traces, "reset system config"), c.resets ? 1 : 0);
    EXPECT_EQ(count_of(traces, "time is not enough\n"), c.resets ? 0 : 1);
}

// The cases the simulator page's indicator is tested with too.
std::vector<hold_case> hold_cases()
{
    std::ifstream in(HOLD_RESET_CASES);
    const nlohmann::json file = nlohmann::json::parse(in);
    std::vector<hold_case> cases;
    for (const nlohmann::json &c : file["cases"])
        cases.push_back({c["press_ms"], c["release_ms"], c["resets"]});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Seconds, HoldKey, ::testing::ValuesIn(hold_cases()),
                         [](const ::testing::TestParamInfo<hold_case> &p) {
                             return std::to_string(p.param.press_ms) + "_to_" +
                                    std::to_string(p.param.release_ms) + "_ms";
                         });

// The key was down before anyone could measure it: the release alone never resets.
TEST_F(Keymap, ReleaseWithoutPressDoesNotReset)
{
    advance(5000);
    key(SCAN_HOLD_PRESS);  // no client: not even decoded
    advance(60000);
    open_client();
    key(SCAN_HOLD_RELEASE);
    std::string traces = out();
    EXPECT_EQ(traces.find("\ntv1.tv_sec"), std::string::npos);
    EXPECT_NE(traces.find("key event 0x03\n"), std::string::npos);
    EXPECT_NE(traces.find("tv2.tv_sec 65, tv1.tv_sec 0\ntime is not enough\n"), std::string::npos);
    EXPECT_EQ(traces.find("factory reset"), std::string::npos);

    // Nor does a second release measured from the first.
    advance(20000);
    key(SCAN_HOLD_RELEASE);
    EXPECT_EQ(out().find("factory reset"), std::string::npos);
    EXPECT_TRUE(packets().empty());
}

}  // namespace
