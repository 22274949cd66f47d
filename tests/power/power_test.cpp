// SPDX-License-Identifier: GPL-2.0-only
// OLED power steps and the keypad backlight on the virtual clock, seen through
// the requests the emulated display and GPIO drivers record.
#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "display/window.h"
#include "platform/device_protocol.h"
#include "platform/test_hooks.h"
#include "power/bl.h"
#include "power/oled.h"
#include "support/harness.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using strings = std::vector<std::string>;

const std::string bright = "ioctl 14 [171 74 203]";
const std::string dim = "ioctl 14 [17 17 17]";
const std::string frame = "write 61440";
const std::string off = "ioctl 2 [0]";
const strings wake = {bright, frame, bright};

std::string describe(const emu::DeviceRequest &r)
{
    if (r.op == DEV_OP_WRITE)
        return "write " + std::to_string(r.payload.size());
    std::string text =
        (r.op == DEV_OP_IOCTL_PTR ? "ioctl " : "ioctl_int ") + std::to_string(r.request) + " [";
    for (int32_t v : r.ints())
        text += std::to_string(v) + " ";
    if (text.back() == ' ')
        text.pop_back();
    return text + "]";
}

size_t count_of(const std::string &haystack, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
        n++;
    return n;
}

class Power : public test::ServerFixture {
protected:
    // The power requests and frames sent to the display since the last call
    // (the transfer set-up before each frame is left out).
    strings glcd()
    {
        strings out;
        for (const auto &r : term().requests("glcd")) {
            if (r.op == DEV_OP_WRITE || r.request == GLCD_DOT_CURRENT || r.request == GLCD_POWER)
                out.push_back(describe(r));
        }
        term().clear_requests();
        return out;
    }
    // The backlight states sent since the last call; checks each record's shape.
    std::vector<int> gpio()
    {
        std::vector<int> states;
        for (const auto &r : term().requests("gpio")) {
            EXPECT_EQ(r.op, DEV_OP_IOCTL_PTR);
            EXPECT_EQ(r.request, GPIO_SET);
            EXPECT_EQ(r.payload.size(), sizeof(gpio_record));
            if (r.payload.size() == sizeof(gpio_record)) {
                EXPECT_EQ(r.ints()[0], BL_GPIO_LINE);
                states.push_back(r.payload[4]);
            }
        }
        term().clear_requests();
        return states;
    }
    // What the server printed on stderr while ms passed.
    std::string err_during(long long ms)
    {
        const size_t before = output().err().size();
        advance(ms);
        return output().err().substr(before);
    }
    // Locks or unlocks the step, remembering it for the expiry traces.
    void lock(int on)
    {
        lock_oled_onoff(on);
        locked = on;
    }
    // One expiry of the OLED timer: what it sends and, in its trace line, the
    // step it leaves.
    void expect_expiry(long long ms, const strings &sent, int new_step)
    {
        const std::string err = err_during(ms);
        EXPECT_EQ(glcd(), sent);
        EXPECT_EQ(count_of(err, "oled_step="), 1u) << err;
        EXPECT_THAT(err, HasSubstr(" !!!!!!!!!! lock=" + std::to_string(locked) +
                                   "  oled_step=" + std::to_string(new_step) + " !!!!!!!!!!!!!"));
    }
    // No expiry: nothing sent and no step traced, so the step stays as it was.
    void expect_quiet(long long ms)
    {
        const std::string err = err_during(ms);
        EXPECT_EQ(glcd(), strings{});
        EXPECT_EQ(count_of(err, "oled_step="), 0u) << err;
    }
    int locked = 0;
};

TEST_F(Power, StartupSwitchesTheDisplayOnAndStartsTheTimer)
{
    strings sent = glcd();
    auto on = std::find(sent.begin(), sent.end(), "ioctl 2 [1]");
    ASSERT_NE(on, sent.end());
    strings expected = {"ioctl 2 [1]", bright, frame, bright};
    EXPECT_EQ(strings(on, sent.end()), expected);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "ioctl 2 [1]"), 1);
    EXPECT_TRUE(term().panel().on);
    // Bright: the first expiry dims and leaves step 1.
    expect_quiet(29999);
    expect_expiry(1, {dim}, 1);
}

TEST_F(Power, DimsAtThirtySecondsAndSwitchesOffAtSixty)
{
    glcd();
    expect_expiry(30000, {dim}, 1);
    expect_expiry(30000, {dim, off}, 0);
    EXPECT_FALSE(term().panel().on);
    expect_quiet(300000);  // and the step stays at 0
}

TEST_F(Power, WakeUpWhileOffRestoresBrightAndRestartsTheCountdown)
{
    advance(60000);
    glcd();
    turn_on_oled();
    EXPECT_EQ(glcd(), wake);
    // Bright again: the countdown dims first.
    expect_quiet(29999);
    expect_expiry(1, {dim}, 1);
}

TEST_F(Power, KeyWakesTheDisplay)
{
    advance(60000);
    glcd();
    key(0x53);
    EXPECT_EQ(glcd(), wake);
    expect_expiry(30000, {dim}, 1);  // bright again
}

TEST_F(Power, SwitchOffWhileBrightKeepsStepAndTimer)
{
    advance(10000);
    glcd();
    EXPECT_EQ(oled_onoff(0), 0);
    EXPECT_EQ(glcd(), (strings{dim, off}));
    // Still bright, on the same countdown: its expiry dims.
    expect_expiry(20000, {dim}, 1);
    expect_expiry(30000, {dim, off}, 0);
}

TEST_F(Power, LockedWhileBrightDimsButNeverSwitchesOff)
{
    advance(10000);
    lock(1);
    EXPECT_THAT(output().err(), HasSubstr(" !!!!!!!!!! lock=1 !!!!!!!!!!!!!"));
    glcd();
    expect_quiet(29999);
    expect_expiry(1, {dim}, 2);
    expect_expiry(30000, {dim}, 2);
    expect_expiry(30000, {dim}, 2);
    EXPECT_TRUE(term().panel().on);

    lock(0);
    expect_expiry(30000, {dim}, 1);
    expect_expiry(30000, {dim, off}, 0);
}

TEST_F(Power, LockedWhileDimSwitchesOffOnceThenIdles)
{
    advance(30000);
    advance(10000);
    lock(1);
    glcd();
    expect_quiet(29999);
    expect_expiry(1, {dim, off}, 2);
    expect_quiet(120000);
    EXPECT_FALSE(term().panel().on);
}

TEST_F(Power, LockCommandsWhileOffRunTheTimerOnce)
{
    advance(60000);
    lock(0);
    glcd();
    expect_expiry(30000, {}, -1);
    expect_quiet(60000);

    lock(1);
    expect_expiry(30000, {}, 2);
    EXPECT_FALSE(term().panel().on);

    turn_on_oled();
    EXPECT_EQ(glcd(), wake);
    expect_expiry(30000, {dim}, 2);
}

class Backlight : public Power {
protected:
    // 30 s after the last wake-up the phase starts: expiry k (1 to 3000)
    // comes k * 5 ms later and sends dark for odd k, lit for even k, except
    // the last, which is dark. Returns the states in the order sent.
    std::vector<int> expect_blink_phase()
    {
        std::vector<int> phase;
        advance(30000 + 4);
        EXPECT_EQ(gpio(), std::vector<int>{});
        for (int k = 1; k <= BL_BLINK_EXPIRIES; k++) {
            advance(1);
            const int expected = k % 2 == 1 || k == BL_BLINK_EXPIRIES ? 0 : 1;
            const std::vector<int> sent = gpio();
            EXPECT_EQ(sent, std::vector<int>{expected}) << "expiry " << k;
            phase.insert(phase.end(), sent.begin(), sent.end());
            advance(4);
            EXPECT_EQ(gpio(), std::vector<int>{}) << "after expiry " << k;
            if (testing::Test::HasFailure())
                break;
        }
        return phase;
    }
};

TEST_F(Backlight, StartupLightsTheKeypad)
{
    EXPECT_EQ(term().connections_taken("gpio"), 1u);
    EXPECT_EQ(gpio(), std::vector<int>{1});
    EXPECT_THAT(output().err(), HasSubstr("id=7 state=1"));
    EXPECT_EQ(term().backlight().state, 1);
}

// Each phase after a wake-up is the same, from its first expiry, ends dark and
// runs on the one blink timer. The timer's reuse is checked on the server's
// own record: a timer made anew for each phase would look the same from
// outside until the timers ran out.
TEST_F(Backlight, BlinkingPhasesEndDarkOnOneTimer)
{
    EXPECT_EQ(bl_timer, 0);  // made at the first phase; no device request tells when
    EXPECT_EQ(gpio(), std::vector<int>{1});
    size_t logged = count_of(output().err(), "id=7 state=");
    std::vector<int> states = expect_blink_phase();
    ASSERT_EQ(states.size(), 3000u);
    EXPECT_EQ(std::count(states.begin(), states.end(), 0), 1501);
    EXPECT_EQ(std::count(states.begin(), states.end(), 1), 1499);
    EXPECT_EQ(states[2998], 0);
    EXPECT_EQ(states[2999], 0);
    EXPECT_EQ(count_of(output().err(), "id=7 state="), logged);
    advance(120000);
    EXPECT_EQ(gpio(), std::vector<int>{});
    EXPECT_EQ(term().backlight().state, 0);
    const int timer = bl_timer;
    ASSERT_NE(timer, 0);

    turn_on_backlight(server());
    EXPECT_EQ(gpio(), std::vector<int>{1});
    EXPECT_EQ(expect_blink_phase().size(), 3000u);
    advance(60000);
    EXPECT_EQ(gpio(), std::vector<int>{});
    EXPECT_EQ(term().backlight().state, 0);
    EXPECT_EQ(bl_timer, timer);

    // The next phase starts again at its first expiry: dark, then lit.
    turn_on_backlight(server());
    EXPECT_EQ(gpio(), std::vector<int>{1});
    advance(30000 + 5);
    EXPECT_EQ(gpio(), std::vector<int>{0});
    advance(5);
    EXPECT_EQ(gpio(), std::vector<int>{1});
}

TEST_F(Backlight, KeyMidPhaseEndsItAndTheNextPhaseStartsAfresh)
{
    gpio();
    advance(30000 + 101 * 5);
    EXPECT_EQ(gpio().size(), 101u);
    int timer = bl_timer;
    ASSERT_NE(timer, 0);

    turn_on_backlight(server());
    EXPECT_EQ(gpio(), std::vector<int>{1});
    advance(30004);
    EXPECT_EQ(gpio(), std::vector<int>{});

    advance(1);
    advance(5);
    EXPECT_EQ(gpio(), (std::vector<int>{0, 1}));
    EXPECT_EQ(bl_timer, timer);  // the same timer: seen on the server's record only
}

TEST_F(Backlight, KeyEventLightsTheKeypad)
{
    advance(40000);
    gpio();
    key(0x53);
    EXPECT_EQ(gpio(), std::vector<int>{1});
    advance(1000);
    EXPECT_EQ(gpio(), std::vector<int>{});
}

TEST_F(Backlight, StateIsTheLowEightBits)
{
    gpio();
    EXPECT_EQ(back_light(0x1234), 0);
    EXPECT_EQ(gpio(), std::vector<int>{0x34});
    EXPECT_THAT(output().err(), HasSubstr("id=7 state=52"));
    EXPECT_EQ(back_light(0x100), 0);
    EXPECT_EQ(gpio(), std::vector<int>{0});
}

TEST_F(Backlight, FailingRequestIsReported)
{
    term().fail("gpio", DEV_OP_IOCTL_PTR, GPIO_SET, EIO);
    size_t errors = count_of(output().err(), "SYS ERROR");
    EXPECT_EQ(back_light(1), -1);
    EXPECT_EQ(count_of(output().err(), "SYS ERROR"), errors + 1);

    // The device stays open: the next request goes on the same connection.
    term().fail("gpio", DEV_OP_IOCTL_PTR, GPIO_SET, 0);
    gpio();
    EXPECT_EQ(back_light(1), 0);
    EXPECT_EQ(gpio(), std::vector<int>{1});
    EXPECT_EQ(term().connections_taken("gpio"), 1u);
}

int opens;

class BacklightWithoutGpio : public Power {
protected:
    BacklightWithoutGpio() { terminal_options.gpio = false; }
    void TearDown() override
    {
        dev_set_trace(nullptr);
        Power::TearDown();
    }
};

TEST_F(BacklightWithoutGpio, OpenFailsAndIsRetriedOnEveryCall)
{
    EXPECT_THAT(output().err(), HasSubstr("SYS ERROR: No such file or directory"));
    EXPECT_THAT(output().err(), Not(HasSubstr("id=7")));
    dev_set_trace([](const dev_trace_event *event) { opens += std::string(event->call) == "open"; });

    size_t errors = count_of(output().err(), "SYS ERROR");
    EXPECT_EQ(back_light(1), -1);
    EXPECT_EQ(opens, 1);  // start-up kept no descriptor: the call opens anew
    EXPECT_EQ(count_of(output().err(), "SYS ERROR"), errors + 1);

    // Blinking reports each failed request but never tries to open.
    advance(30000 + 2 * 5);
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(count_of(output().err(), "SYS ERROR"), errors + 3);
}

}  // namespace
