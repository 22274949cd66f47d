// SPDX-License-Identifier: GPL-2.0-only
// The event loop: level-triggered descriptor watches served with poll(2), and
// the due timers run between the descriptor callbacks.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/app.h"
#include "platform/framework.h"
#include "platform/test_hooks.h"

namespace {

constexpr char log_module[] = "loop";

struct watch {
    int fd;
    int mask;
    void *context;
    sock_callback callback;
    // Every registration gets a new number, so an event polled for an older
    // registration of the same descriptor is never delivered to a newer one.
    unsigned long long generation;
};

std::vector<watch> watches;  // in order of first registration
unsigned long long last_generation;
bool quit_requested;
int reserve_fd = -1;  // kept open so that a connection can be shed when descriptors run out

std::vector<watch>::iterator find_watch(int fd)
{
    return std::find_if(watches.begin(), watches.end(), [fd](const watch &w) { return w.fd == fd; });
}

short poll_events(int mask)
{
    return static_cast<short>(((mask & APP_READABLE) ? POLLIN : 0) | ((mask & APP_WRITABLE) ? POLLOUT : 0));
}

int app_events(short revents, int mask)
{
    int events = 0;
    if ((mask & APP_READABLE) && (revents & POLLIN))
        events |= APP_READABLE;
    if ((mask & APP_WRITABLE) && (revents & POLLOUT))
        events |= APP_WRITABLE;
    if (revents & (POLLHUP | POLLERR))
        events |= APP_HANGUP;
    return events;
}

// How long poll may wait: up to timeout_ms (negative: no limit), less when a
// timer falls due sooner. The virtual clock does not move while we wait, so
// there only a timer that is already due cuts the wait short. The wait is
// rounded up to whole milliseconds: waking early would only mean another poll.
int poll_timeout(int timeout_ms)
{
    long long due = platform::timer_next_due_ns();
    if (due == LLONG_MAX)
        return timeout_ms;
    long long wait_ns = due - platform::clock_now_ns();
    if (wait_ns <= 0)
        return 0;
    long long wait = (wait_ns + 999999) / 1000000;
    if (platform::config.virtual_time || (timeout_ms >= 0 && timeout_ms < wait))
        return timeout_ms;
    return static_cast<int>(std::min<long long>(wait, INT_MAX));
}

// Delivers one polled event unless its watch was removed or replaced since.
int deliver(const pollfd &polled, unsigned long long generation)
{
    auto w = find_watch(polled.fd);
    if (w == watches.end() || w->generation != generation)
        return 0;
    if (polled.revents & POLLNVAL) {
        UI_LOG(LOG_FAILED, "FAILED: descriptor %d closed while watched; watch dropped", polled.fd);
        watches.erase(w);
        return 0;
    }
    int events = app_events(polled.revents, w->mask);
    if (events == 0)
        return 0;
    sock_callback callback = w->callback;
    callback(w->context, events);
    return 1;
}

}  // namespace

void platform::loop_start()
{
    if (reserve_fd < 0)
        reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void platform::watches_forget()
{
    watches.clear();
    quit_requested = false;
}

int register_sock(int fd, int mask, void *context, sock_callback callback)
{
    if (fd < 0 || !callback) {
        UI_LOG(LOG_FAILED, "FAILED: no descriptor or callback to watch");
        return -1;
    }
    watch replacement{fd, mask, context, callback, ++last_generation};
    auto w = find_watch(fd);
    if (w != watches.end())
        *w = replacement;
    else
        watches.push_back(replacement);
    return 0;
}

int unregister_sock(int fd, void *context, sock_callback callback)
{
    auto w = find_watch(fd);
    if (w == watches.end() || w->context != context || w->callback != callback)
        return -1;
    watches.erase(w);
    return 0;
}

int app_run_once(int timeout_ms)
{
    std::vector<pollfd> polled;
    std::vector<unsigned long long> generations;
    for (const watch &w : watches) {
        polled.push_back({w.fd, poll_events(w.mask), 0});
        generations.push_back(w.generation);
    }
    int ready = poll(polled.data(), polled.size(), poll_timeout(timeout_ms));
    if (ready < 0 && errno != EINTR)
        UI_LOG(LOG_SYS_ERROR, "SYS ERROR: %m");

    int ran = platform::timers_run_due();
    for (size_t i = 0; ready > 0 && i < polled.size() && !quit_requested; ++i) {
        if (polled[i].revents == 0 || !deliver(polled[i], generations[i]))
            continue;
        ran += 1 + platform::timers_run_due();
    }
    return ran;
}

int app_run(void)
{
    while (!quit_requested)
        app_run_once(-1);
    quit_requested = false;
    return 0;
}

void app_quit(void) { quit_requested = true; }

void *app_context_of(sock_callback callback)
{
    auto w = std::find_if(watches.begin(), watches.end(),
                          [callback](const watch &x) { return x.callback == callback; });
    return w == watches.end() ? nullptr : w->context;
}

void app_shed_connection(int listen_fd)
{
    if (reserve_fd >= 0)
        close(reserve_fd);
    int fd = accept(listen_fd, nullptr, nullptr);
    if (fd >= 0)
        close(fd);
    reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void app_reset(void)
{
    platform::clock_stop();
    platform::signals_forget();
    platform::output_stop();
    platform::watches_forget();
    platform::timers_forget();
}
