// SPDX-License-Identifier: MIT
// uiclient::clock: steady_clock, or the simulator's virtual clock read from
// the file named by UICLIENT_CLOCK. Waits on the virtual clock watch the
// file's folder with inotify, so that a clock step wakes them at once.
#include "uiclient_clock.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "uiclient_idle.h"

namespace uiclient {

namespace {

using std::chrono::milliseconds;

struct virtual_clock {
    std::string path;   // empty: steady_clock
    int watch_fd = -1;  // inotify on its folder; -1: waits look every kLookInterval
    std::atomic<long long> last_ms{0};
};

constexpr int kLookInterval = 10;  // ms, without inotify

virtual_clock &shared_clock()
{
    static virtual_clock *const clock = [] {
        auto *c = new virtual_clock;
        const char *path = std::getenv("UICLIENT_CLOCK");
        if (!path || !*path)
            return c;
        c->path = path;
        const size_t slash = c->path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : c->path.substr(0, slash + 1);
        c->watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (c->watch_fd >= 0 &&
            inotify_add_watch(c->watch_fd, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
            close(c->watch_fd);
            c->watch_fd = -1;
        }
        return c;
    }();
    return *clock;
}

// The file's milliseconds; the last ones seen when it cannot be read or
// would go back.
long long read_virtual_ms(virtual_clock &c)
{
    char text[32];
    ssize_t got = -1;
    const int fd = open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        got = read(fd, text, sizeof text - 1);
        close(fd);
    }
    long long last = c.last_ms.load();
    if (got <= 0)
        return last;
    text[got] = '\0';
    char *end = nullptr;
    const long long ms = std::strtoll(text, &end, 10);
    if (end == text)
        return last;
    while (ms > last && !c.last_ms.compare_exchange_weak(last, ms)) {
    }
    return std::max(ms, last);
}

// Empties the watch of the clock's folder.
void drain_watch(const virtual_clock &c)
{
    alignas(inotify_event) char buf[4096];
    while (read(c.watch_fd, buf, sizeof buf) > 0) {
    }
}

// Waits on the descriptors and the clock's folder, and looks at the clock
// after every change in the folder (or every kLookInterval without a watch).
int poll_virtual(const virtual_clock &c, pollfd *fds, nfds_t count, clock::time_point deadline)
{
    std::vector<pollfd> all(fds, fds + count);
    if (c.watch_fd >= 0)
        all.push_back({c.watch_fd, POLLIN, 0});
    for (;;) {
        const clock::time_point now = clock::now();
        if (now >= deadline) {
            for (nfds_t i = 0; i < count; ++i)
                fds[i].revents = 0;
            return 0;
        }
        idle::report_idle(deadline == clock::time_point::max()
                              ? -1
                              : std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count());
        const int ready = ::poll(all.data(), all.size(), c.watch_fd >= 0 ? -1 : kLookInterval);
        idle::report_busy();
        if (ready < 0)
            return ready;
        int theirs = ready;
        if (c.watch_fd >= 0 && all[count].revents) {
            drain_watch(c);
            --theirs;
        }
        if (theirs > 0) {
            for (nfds_t i = 0; i < count; ++i)
                fds[i].revents = all[i].revents;
            return theirs;
        }
    }
}

}  // namespace

clock::time_point clock::now() noexcept
{
    virtual_clock &c = shared_clock();
    if (c.path.empty())
        return time_point(std::chrono::steady_clock::now().time_since_epoch());
    return time_point(milliseconds(read_virtual_ms(c)));
}

bool clock::is_virtual() noexcept { return !shared_clock().path.empty(); }

int poll_until(pollfd *fds, nfds_t count, clock::time_point deadline)
{
    virtual_clock &c = shared_clock();
    if (!c.path.empty())
        return poll_virtual(c, fds, count, deadline);
    int timeout = -1;
    if (deadline != clock::time_point::max()) {
        const auto left = std::chrono::ceil<milliseconds>(deadline - clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }
    if (timeout == 0)
        return ::poll(fds, count, 0);
    idle::report_idle();
    const int ready = ::poll(fds, count, timeout);
    idle::report_busy();
    return ready;
}

}  // namespace uiclient
