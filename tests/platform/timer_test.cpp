// SPDX-License-Identifier: GPL-2.0-only
// Timers on the virtual clock: counts, restart, stop, the order and clock
// reading during an advance, timers started by callbacks, and blocking sleeps.
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform_test.h"

namespace {

using platform_test::PlatformTest;

// Moves the virtual clock and compares the recorded expiries with the expected list. make creates
// a timer whose context is a Probe; on expiry record appends to this vector and then calls the
// probe's then hook, through which a test stops, restarts or sleeps from inside a callback. The
// vector is shared by the tests, so the fixture empties it before each one.
std::vector<std::string> runs;  // "name@ms" for every expiry, in order

// The timer keeps a plain pointer to its Probe, so the Probe must stay in place for as long as the
// timer can still expire.
struct Probe {
    const char *name;
    int handle = 0;
    void (*then)(Probe *) = nullptr;  // runs after the expiry is recorded
};

// The time is noted before then runs, so a hook that sleeps does not alter its own entry.
void record(void *context)
{
    auto *p = static_cast<Probe *>(context);
    runs.push_back(std::string(p->name) + "@" + std::to_string(app_now_ms()));
    if (p->then)
        p->then(p);
}

// Only creates the timer; nothing expires until start_timer is called with the stored handle.
int make(Probe &p, int period_ms) { return p.handle = create_timer(period_ms, &p, record); }

class TimerTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        runs.clear();
    }
};

using Runs = std::vector<std::string>;

TEST_F(TimerTest, CountGivesTheNumberOfExpiries)
{
    struct Case {
        int count;
        Runs expected;
    } cases[] = {
        {1, {"t@100"}},
        {3, {"t@100", "t@200", "t@300"}},
        {-1, {"t@100", "t@200", "t@300", "t@400", "t@500"}},
        {0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        runs.clear();
        // Puts the clock back to 0 for the next case and forgets the previous timer, which with
        // count -1 would still be running and point to a Probe that is gone.
        app_reset();
        platform_test::init_app({"--root", root.path, "--virtual-time"});
        Probe p{"t"};
        make(p, 100);
        EXPECT_EQ(start_timer(p.handle, c.count), 0);
        // An expiry due exactly at the end of the advance is included, so count -1 gives five
        // runs, the last at 500.
        EXPECT_EQ(app_advance(500), 500);
        EXPECT_EQ(runs, c.expected);
    }
}

TEST_F(TimerTest, HandlesAreNonZeroAndStopIsHarmless)
{
    Probe a{"a"}, b{"b"};
    EXPECT_GT(make(a, 10), 0);
    EXPECT_GT(make(b, 10), a.handle);
    // A period of 0 is refused with handle 0, which is why valid handles must be positive.
    EXPECT_EQ(create_timer(0, &a, record), 0);
    EXPECT_EQ(stop_timer(a.handle), 0);  // never started
    start_timer(a.handle, -1);
    app_advance(25);
    EXPECT_EQ(stop_timer(a.handle), 0);
    EXPECT_EQ(stop_timer(a.handle), 0);
    app_advance(100);
    EXPECT_EQ(runs, (Runs{"a@10", "a@20"}));
    // b has the highest handle given out, so the next number names no timer.
    EXPECT_EQ(start_timer(b.handle + 1, 1), -1);
    EXPECT_EQ(stop_timer(b.handle + 1), -1);
}

TEST_F(TimerTest, StartingARunningTimerStartsItsPeriodAnew)
{
    Probe p{"t"};
    make(p, 100);
    start_timer(p.handle, 1);
    app_advance(50);
    // The 50 ms already passed are discarded: the timer is now due at 150, so 99 ms more reach
    // only 149.
    start_timer(p.handle, 1);
    app_advance(99);
    EXPECT_TRUE(runs.empty());
    app_advance(1);
    EXPECT_EQ(runs, Runs{"t@150"});
}

TEST_F(TimerTest, AdvanceRunsEachTimerAtItsDueTimeInTimeOrder)
{
    // Creation order differs from due order, and late falls 1 ms after the first advance ends.
    Probe a{"a"}, b{"b"}, c{"c"}, late{"late"};
    make(a, 30);
    make(b, 20);
    make(c, 50);
    make(late, 101);
    for (Probe *p : {&a, &b, &c, &late})
        start_timer(p->handle, 1);
    EXPECT_EQ(app_advance(100), 100);
    EXPECT_EQ(runs, (Runs{"b@20", "a@30", "c@50"}));
    EXPECT_EQ(app_now_ms(), 100);
    app_advance(1);
    EXPECT_EQ(runs.back(), "late@101");
}

TEST_F(TimerTest, ClockReadsTheDueTimeWhileTheCallbackRuns)
{
    // Static, so that the lambda can use it without a capture and still serve as a plain callback.
    static timeval seen;
    int t = create_timer(1500, nullptr, [](void *) { app_gettime(&seen); });
    start_timer(t, 1);
    app_advance(4000);
    EXPECT_EQ(seen.tv_sec, 1);
    EXPECT_EQ(seen.tv_usec, 500000);
    timeval now;
    app_gettime(&now);
    EXPECT_EQ(now.tv_sec, 4);
}

TEST_F(TimerTest, TimerStartedByACallbackRunsWithinTheSameAdvance)
{
    // Static because then is a plain function pointer, so its lambda cannot capture them. Started
    // at 30, inside is due at 70, within the advance to 100; beyond is due at 110 and waits for
    // the next one.
    static Probe inside{"inside"}, beyond{"beyond"};
    Probe first{"first"};
    make(inside, 40);
    make(beyond, 80);
    first.then = [](Probe *) {
        start_timer(inside.handle, 1);
        start_timer(beyond.handle, 1);
    };
    make(first, 30);
    start_timer(first.handle, 1);
    app_advance(100);
    EXPECT_EQ(runs, (Runs{"first@30", "inside@70"}));
    app_advance(10);
    EXPECT_EQ(runs.back(), "beyond@110");
}

TEST_F(TimerTest, CallbackMayStopOrRestartItsOwnTimer)
{
    Probe stops{"stops"}, restarts{"restarts"};
    // Stopping from the callback cancels the remaining expiries even though the count was -1;
    // restarting with count 1 gives one more period each time.
    stops.then = [](Probe *p) { stop_timer(p->handle); };
    restarts.then = [](Probe *p) { start_timer(p->handle, 1); };
    make(stops, 5);
    make(restarts, 100);
    start_timer(stops.handle, -1);
    start_timer(restarts.handle, 1);
    app_advance(300);
    EXPECT_EQ(runs, (Runs{"stops@5", "restarts@100", "restarts@200", "restarts@300"}));
}

// A blocking sleep inside a descriptor callback: the clock jumps at once, no
// timer runs during the sleep, and the due ones run late after the callback.
TEST_F(TimerTest, SleepMovesTheClockAndDueTimersRunAfterTheCallback)
{
    static Probe once{"once"}, blink{"blink"};
    make(once, 1000);
    make(blink, 5);
    start_timer(once.handle, 1);
    start_timer(blink.handle, -1);
    // The clock stands at 2, before blink's first due time of 5, so the 4 s sleep ends at 4002.
    app_advance(2);

    int fd[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, fd);
    static Runs during;
    register_sock(fd[0], APP_READABLE, nullptr, [](void *, int) {
        app_sleep(4);
        during = runs;
        during.push_back("woke@" + std::to_string(app_now_ms()));
    });
    ASSERT_EQ(write(fd[1], "k", 1), 1);
    // The 3 counts the descriptor callback and the two late timers. blink was due at 5 and once at
    // 1000, so blink goes first, and it runs once despite the many periods it missed.
    EXPECT_EQ(app_run_once(0), 3);
    EXPECT_EQ(during, Runs{"woke@4002"});
    EXPECT_EQ(runs, (Runs{"blink@4002", "once@4002"}));

    // The repeating timer keeps its period from where it ran late.
    stop_timer(once.handle);
    app_advance(5);
    EXPECT_EQ(runs.back(), "blink@4007");
    close(fd[0]);
    close(fd[1]);
}

TEST_F(TimerTest, SleepInsideAnAdvanceNeverMovesTheClockBack)
{
    Probe sleeper{"sleeper"}, next{"next"};
    sleeper.then = [](Probe *) { app_sleep(1); };
    make(sleeper, 10);
    make(next, 20);
    start_timer(sleeper.handle, 1);
    start_timer(next.handle, 1);
    // The sleep at 10 carries the clock to 1010, past the target of 100, and app_advance returns
    // that later time. next, due at 20, runs late at 1010.
    EXPECT_EQ(app_advance(100), 1010);
    EXPECT_EQ(runs, (Runs{"sleeper@10", "next@1010"}));
}

}  // namespace
