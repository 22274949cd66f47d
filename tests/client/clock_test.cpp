// SPDX-License-Identifier: GPL-2.0-only
// uiclient::clock under the simulator: it follows the file named by
// UICLIENT_CLOCK, never goes back, and poll_until wakes when the file
// reaches the deadline or a descriptor is ready. Each test runs in its own
// process, so each sets the variable before the clock's first use.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "uiclient_clock.h"

namespace {

using namespace std::chrono_literals;
using uiclient::clock;

struct ClockFile {
    test::TempDir dir;
    std::string path = dir.path + "/virtual-clock";
    ClockFile() { setenv("UICLIENT_CLOCK", path.c_str(), 1); }
    // Replaced whole, as the simulator does.
    void set(const std::string &text) const
    {
        std::ofstream(path + ".partial") << text;
        ASSERT_EQ(rename((path + ".partial").c_str(), path.c_str()), 0);
    }
};

long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now().time_since_epoch()).count();
}

TEST(VirtualClock, FollowsTheFileAndNeverGoesBack)
{
    ClockFile file;
    EXPECT_TRUE(clock::is_virtual());
    EXPECT_EQ(now_ms(), 0) << "no file yet";
    const struct {
        const char *text;  // nullptr: the file removed
        long long ms;
    } steps[] = {
        {"1500\n", 1500}, {"300\n", 1500}, {"not a time\n", 1500},
        {"", 1500},       {nullptr, 1500}, {"2500", 2500},
    };
    for (const auto &step : steps) {
        if (step.text)
            file.set(step.text);
        else
            unlink(file.path.c_str());
        EXPECT_EQ(now_ms(), step.ms) << (step.text ? step.text : "(removed)");
    }
}

TEST(VirtualClock, PollUntilEndsWhenTheClockReachesTheDeadline)
{
    ClockFile file;
    file.set("100\n");
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pollfd never{pipe_fds[0], POLLIN, POLLIN};
    std::thread steps([&] {
        file.set("1099\n");
        file.set("1100\n");
    });
    EXPECT_EQ(uiclient::poll_until(&never, 1, clock::time_point(1100ms)), 0);
    steps.join();
    EXPECT_EQ(now_ms(), 1100);
    EXPECT_EQ(never.revents, 0);
    // A deadline already passed returns at once.
    EXPECT_EQ(uiclient::poll_until(&never, 1, clock::time_point(1000ms)), 0);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

TEST(VirtualClock, PollUntilReturnsAReadyDescriptorWhileTheClockStands)
{
    ClockFile file;
    file.set("0\n");
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);
    pollfd ready{pipe_fds[0], POLLIN, 0};
    EXPECT_EQ(uiclient::poll_until(&ready, 1, clock::time_point(2s)), 1);
    EXPECT_TRUE(ready.revents & POLLIN);
    EXPECT_EQ(now_ms(), 0);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

// Without the variable it is the steady clock, as on the terminal.
TEST(VirtualClock, WithoutTheVariableItIsTheSteadyClock)
{
    unsetenv("UICLIENT_CLOCK");
    EXPECT_FALSE(clock::is_virtual());
    const auto before = std::chrono::steady_clock::now().time_since_epoch();
    const auto seen = clock::now().time_since_epoch();
    const auto after = std::chrono::steady_clock::now().time_since_epoch();
    EXPECT_LE(before, seen);
    EXPECT_LE(seen, after);
    pollfd none{-1, 0, 0};
    EXPECT_EQ(uiclient::poll_until(&none, 1, clock::now()), 0);
}

}  // namespace
