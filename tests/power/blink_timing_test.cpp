// SPDX-License-Identifier: GPL-2.0-only
// The backlight's blinking phase step by step on the virtual clock: when each
// GPIO request comes, and that later phases reuse the one blink timer.
#include <gtest/gtest.h>

#include "power/bl.h"
#include "support/harness.h"

namespace {

class BlinkTiming : public test::ServerFixture {
protected:
    // The backlight states sent since the last call.
    std::vector<int> states()
    {
        std::vector<int> sent;
        for (const auto &r : term().requests("gpio"))
            sent.push_back(r.payload.at(4));
        term().clear_requests();
        return sent;
    }

    // 30 s after the last wake-up the phase starts: expiry k (1 to 3000)
    // comes k * 5 ms later and sends dark for odd k, lit for even k, except
    // the last, which is dark.
    void expect_phase()
    {
        advance(30000 + 4);
        ASSERT_EQ(states(), std::vector<int>{});
        for (int k = 1; k <= BL_BLINK_EXPIRIES; k++) {
            advance(1);
            const int expected = k % 2 == 1 || k == BL_BLINK_EXPIRIES ? 0 : 1;
            ASSERT_EQ(states(), std::vector<int>{expected}) << "expiry " << k;
            advance(4);
            ASSERT_EQ(states(), std::vector<int>{}) << "after expiry " << k;
        }
        advance(60000);
        EXPECT_EQ(states(), std::vector<int>{});
        EXPECT_EQ(term().backlight().state, 0);
        EXPECT_EQ(step, 0);
    }
};

TEST_F(BlinkTiming, EachPhaseIsThreeThousandExpiriesFiveMillisecondsApartOnOneTimer)
{
    EXPECT_EQ(bl_timer, 0);
    EXPECT_EQ(states(), std::vector<int>{1});
    expect_phase();
    const int timer = bl_timer;
    ASSERT_NE(timer, 0);

    turn_on_backlight(server());
    EXPECT_EQ(states(), std::vector<int>{1});
    expect_phase();
    EXPECT_EQ(bl_timer, timer);
}

}  // namespace
