// SPDX-License-Identifier: GPL-2.0-only
// Timers on the framework clock. Each running timer has its next expiry (in
// nanoseconds, see framework.h) and the number of expiries left; the loop and
// app_advance run the earliest due timer one at a time.
#include <climits>
#include <map>

#include "platform/app.h"
#include "platform/framework.h"
#include "platform/test_hooks.h"

namespace {

constexpr char log_module[] = "timer";

struct app_timer {
    int period_ms;
    void *context;
    timer_callback callback;
    int remaining;  // expiries left: negative until stopped, 0 stopped
    long long due_ns;
    unsigned long long armed;  // arming order: equal expiries run first armed, first run
};

std::map<int, app_timer> timers;  // by handle; handles are never reused
int last_handle;
unsigned long long last_armed;

long long period_ns(const app_timer &t) { return t.period_ms * 1000000LL; }

void arm(app_timer &t, long long due_ns)
{
    t.due_ns = due_ns;
    t.armed = ++last_armed;
}

app_timer *find_timer(int handle)
{
    auto it = timers.find(handle);
    return it == timers.end() ? nullptr : &it->second;
}

app_timer *earliest_due(long long limit)
{
    app_timer *best = nullptr;
    for (auto &[handle, t] : timers) {
        if (t.remaining == 0 || t.due_ns > limit)
            continue;
        if (!best || t.due_ns < best->due_ns || (t.due_ns == best->due_ns && t.armed < best->armed))
            best = &t;
    }
    return best;
}

// The timer is re-armed before its callback runs, so that the callback may
// stop or restart it. A timer that runs late (after a blocking sleep) runs
// once and then keeps its period from now, instead of catching up.
void fire(app_timer &t)
{
    long long now = platform::clock_now_ns();
    if (t.remaining > 0)
        --t.remaining;
    if (t.remaining != 0) {
        long long next = t.due_ns + period_ns(t);
        arm(t, next > now ? next : now + period_ns(t));
    }
    timer_callback callback = t.callback;
    callback(t.context);
}

}  // namespace

int create_timer(int period_ms, void *context, timer_callback callback)
{
    if (period_ms <= 0 || !callback || last_handle == INT_MAX) {
        UI_LOG(LOG_FAILED, "FAILED: timer of %d ms not created", period_ms);
        return 0;
    }
    timers[++last_handle] = {period_ms, context, callback, 0, 0, 0};
    return last_handle;
}

int start_timer(int handle, int count)
{
    app_timer *t = find_timer(handle);
    if (!t)
        return -1;
    t->remaining = count;
    if (count != 0)
        arm(*t, platform::clock_now_ns() + period_ns(*t));
    return 0;
}

int stop_timer(int handle) { return start_timer(handle, 0); }

int platform::timer_start_once_in(int handle, long long delay_ms)
{
    app_timer *t = find_timer(handle);
    if (!t)
        return -1;
    t->remaining = 1;
    arm(*t, platform::clock_now_ns() + delay_ms * 1000000LL);
    return 0;
}

long long platform::timer_next_due_ns()
{
    app_timer *t = earliest_due(LLONG_MAX);
    return t ? t->due_ns : LLONG_MAX;
}

bool platform::timer_run_next(long long limit_ns)
{
    app_timer *t = earliest_due(limit_ns);
    if (!t)
        return false;
    fire(*t);
    return true;
}

int platform::timers_run_due()
{
    // A re-armed timer falls due after limit, so each timer runs at most once here.
    long long limit = clock_now_ns();
    int ran = 0;
    while (timer_run_next(limit))
        ++ran;
    return ran;
}

void platform::timers_forget() { timers.clear(); }
