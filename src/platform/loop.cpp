// SPDX-License-Identifier: GPL-2.0-only
// The event loop: level-triggered descriptor watches served with epoll(7), and
// the due timers run between the descriptor callbacks.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/app.h"
#include "platform/framework.h"
#include "platform/test_hooks.h"

namespace {

constexpr char log_module[] = "loop";

struct watch {
    bool active = false;
    // What epoll could not take (a regular file, /dev/null): always ready, as poll(2) reports it.
    bool unpollable = false;
    // Served as readable on the next pass that asks for reading, whatever the kernel says.
    bool marked = false;
    // Served as writable after the current callback, without asking the kernel.
    bool write_marked = false;
    int mask = 0;
    void *context = nullptr;
    sock_callback callback = nullptr;
    // Every registration gets a new number, so an event fetched for an older
    // registration of the same descriptor is never delivered to a newer one.
    unsigned long long generation = 0;
    // The first registration's number: the events of a pass are served in this order.
    unsigned long long order = 0;
};

// One ready watch of a pass.
struct ready_watch {
    int fd;
    unsigned long long generation;
    unsigned long long order;
    uint32_t events;
};

std::vector<watch> watches;  // indexed by descriptor
size_t watch_count;
std::vector<int> unpollable_fds;
std::vector<int> marked_fds;
std::vector<int> write_marked_fds;  // in the order marked
// Whether the last pass asked epoll; see collect_ready.
bool epoll_asked;
std::vector<epoll_event> fetched;    // grows with the watches, never shrinks
std::vector<ready_watch> ready_now;  // the pass of app_run_once, kept for its storage
unsigned long long last_generation;
bool quit_requested;
int epoll_fd = -1;
int reserve_fd = -1;  // kept open so that a connection can be shed when descriptors run out

// The descriptor and the low half of the generation; a pass never sees 2^32 registrations.
uint64_t event_data(int fd, unsigned long long generation)
{
    return (static_cast<uint64_t>(static_cast<unsigned>(fd)) << 32) | (generation & 0xffffffffu);
}

watch *find_watch(int fd)
{
    if (fd < 0 || static_cast<size_t>(fd) >= watches.size() || !watches[fd].active)
        return nullptr;
    return &watches[fd];
}

// poll(2) and epoll(7) share the values of the events used here.
static_assert(POLLIN == EPOLLIN && POLLOUT == EPOLLOUT && POLLERR == EPOLLERR && POLLHUP == EPOLLHUP);

uint32_t epoll_mask(int mask)
{
    return ((mask & APP_READABLE) ? EPOLLIN : 0u) | ((mask & APP_WRITABLE) ? EPOLLOUT : 0u);
}

int app_events(uint32_t revents, int mask)
{
    int events = 0;
    if ((mask & APP_READABLE) && (revents & EPOLLIN))
        events |= APP_READABLE;
    if ((mask & APP_WRITABLE) && (revents & EPOLLOUT))
        events |= APP_WRITABLE;
    if (revents & (EPOLLHUP | EPOLLERR))
        events |= APP_HANGUP;
    return events;
}

void forget_unpollable(int fd) { std::erase(unpollable_fds, fd); }

void unmark(int fd)
{
    if (!watches[fd].marked)
        return;
    watches[fd].marked = false;
    std::erase(marked_fds, fd);
}

// Sets one of the marks of fd's watch, listing the watch with the others so marked.
void set_mark(int fd, bool watch::*mark, std::vector<int> &marked_list)
{
    watch *w = find_watch(fd);
    if (!w || w->*mark)
        return;
    w->*mark = true;
    marked_list.push_back(fd);
}

void drop_watch(int fd)
{
    watch &w = watches[fd];
    unmark(fd);
    if (w.write_marked)
        std::erase(write_marked_fds, fd);
    if (w.unpollable)
        forget_unpollable(fd);
    else if (epoll_fd >= 0)
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    w = watch{};
    --watch_count;
}

void drop_closed(int fd)
{
    UI_LOG(LOG_FAILED, "FAILED: descriptor %d closed while watched; watch dropped", fd);
    drop_watch(fd);
}

// Hands the watch to epoll: a number closed and opened again since is new
// to it, and one epoll refuses is served as always ready.
int epoll_watch(int fd, const watch &w, bool known)
{
    if (epoll_fd < 0 && (epoll_fd = epoll_create1(EPOLL_CLOEXEC)) < 0)
        return -1;
    epoll_event event{epoll_mask(w.mask), {}};
    event.data.u64 = event_data(fd, w.generation);
    int result = epoll_ctl(epoll_fd, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
    if (result < 0 && errno == (known ? ENOENT : EEXIST))
        result = epoll_ctl(epoll_fd, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event);
    return result;
}

// epoll forgets a descriptor closed while watched without a word (poll(2)
// reports it as invalid). A pass that finds nothing ready without waiting
// looks for such watches in one call and drops them.
void drop_closed_watches()
{
    std::vector<pollfd> checked;
    for (size_t fd = 0; fd < watches.size(); ++fd)
        if (watches[fd].active)
            checked.push_back({static_cast<int>(fd), 0, 0});
    if (poll(checked.data(), checked.size(), 0) <= 0)
        return;
    for (const pollfd &p : checked)
        if (p.revents & POLLNVAL)
            drop_closed(p.fd);
}

// The watches epoll refused, looked at with poll(2) as before: ready, or
// dropped once their descriptor has been closed.
void add_unpollable_ready(std::vector<ready_watch> &ready)
{
    if (unpollable_fds.empty())
        return;
    std::vector<pollfd> polled;
    for (int fd : unpollable_fds)
        polled.push_back({fd, static_cast<short>(epoll_mask(watches[fd].mask)), 0});
    poll(polled.data(), polled.size(), 0);
    for (const pollfd &p : polled) {
        if (p.revents & POLLNVAL) {
            drop_closed(p.fd);
        } else if (p.revents != 0) {
            const watch &w = watches[p.fd];
            ready.push_back({p.fd, w.generation & 0xffffffffu, w.order, static_cast<uint32_t>(p.revents)});
        }
    }
}

bool marked_readable(int fd) { return watches[fd].mask & APP_READABLE; }

// The marked watches that ask for reading join the pass as readable, merged
// with what the kernel reported for them. A mark lasts until a readable event
// is delivered, as the kernel's readiness does: an event dropped as stale
// (the watch registered again in the pass) comes again.
void add_marked_ready(std::vector<ready_watch> &ready)
{
    for (int fd : marked_fds) {
        if (!marked_readable(fd))
            continue;
        const watch &w = watches[fd];
        auto same = [fd](const ready_watch &r) { return r.fd == fd; };
        if (auto found = std::find_if(ready.begin(), ready.end(), same); found != ready.end())
            found->events |= EPOLLIN;
        else
            ready.push_back({fd, w.generation & 0xffffffffu, w.order, EPOLLIN});
    }
}

// How long the wait may last: up to timeout_ms (negative: no limit), less when a
// timer falls due sooner. The virtual clock does not move while we wait, so
// there only a timer that is already due cuts the wait short. The wait is
// rounded up to whole milliseconds: waking early would only mean another wait.
int wait_timeout(int timeout_ms)
{
    if (!unpollable_fds.empty() || std::any_of(marked_fds.begin(), marked_fds.end(), marked_readable))
        return 0;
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

// The watches ready now, in the order of their first registration. A pass
// with requests already read and kept (marked watches) asks epoll only when
// the pass before did not: they are served without a call, and what else is
// ready waits one pass at most.
void collect_ready(int timeout_ms, std::vector<ready_watch> &ready)
{
    ready.clear();
    fetched.resize(std::max<size_t>(watch_count, 1));
    const int timeout = wait_timeout(timeout_ms);
    epoll_asked = !epoll_asked || !std::any_of(marked_fds.begin(), marked_fds.end(), marked_readable);
    int n = 0;
    if (epoll_asked && epoll_fd >= 0)
        n = epoll_wait(epoll_fd, fetched.data(), static_cast<int>(fetched.size()), timeout);
    if (epoll_fd < 0 && timeout != 0)
        n = poll(nullptr, 0, timeout);  // nothing watched yet: only the wait
    if (n < 0 && errno != EINTR)
        UI_LOG(LOG_SYS_ERROR, "SYS ERROR: %m");
    for (int i = 0; i < n; ++i) {
        const int fd = static_cast<int>(fetched[i].data.u64 >> 32);
        if (const watch *w = find_watch(fd))
            ready.push_back({fd, fetched[i].data.u64 & 0xffffffffu, w->order, fetched[i].events});
    }
    add_unpollable_ready(ready);
    add_marked_ready(ready);
    if (ready.empty() && timeout == 0)
        drop_closed_watches();
    std::sort(ready.begin(), ready.end(),
              [](const ready_watch &a, const ready_watch &b) { return a.order < b.order; });
}

// Delivers one event unless its watch was removed or replaced since.
int deliver(const ready_watch &r)
{
    watch *w = find_watch(r.fd);
    if (!w || (w->generation & 0xffffffffu) != r.generation)
        return 0;
    int events = app_events(r.events, w->mask);
    if (events == 0)
        return 0;
    if (events & APP_READABLE)
        unmark(r.fd);  // before the call, which may mark it again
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
    watch_count = 0;
    unpollable_fds.clear();
    marked_fds.clear();
    write_marked_fds.clear();
    epoll_asked = false;
    if (epoll_fd >= 0)
        close(epoll_fd);
    epoll_fd = -1;
    quit_requested = false;
}

int register_sock(int fd, int mask, void *context, sock_callback callback)
{
    if (fd < 0 || !callback) {
        UI_LOG(LOG_FAILED, "FAILED: no descriptor or callback to watch");
        return -1;
    }
    if (static_cast<size_t>(fd) >= watches.size())
        watches.resize(static_cast<size_t>(fd) + 1);
    watch &w = watches[fd];
    const bool known = w.active;
    if (!known) {
        w.order = ++last_generation;
        ++watch_count;
    }
    w.active = true;
    w.mask = mask;
    w.context = context;
    w.callback = callback;
    w.generation = ++last_generation;
    if (w.unpollable)
        return 0;
    if (epoll_watch(fd, w, known) == 0)
        return 0;
    if (errno != EPERM) {
        UI_LOG(LOG_SYS_ERROR, "SYS ERROR: %m");
        w = watch{};
        --watch_count;
        return -1;
    }
    w.unpollable = true;
    unpollable_fds.push_back(fd);
    return 0;
}

int unregister_sock(int fd, void *context, sock_callback callback)
{
    watch *w = find_watch(fd);
    if (!w || w->context != context || w->callback != callback)
        return -1;
    drop_watch(fd);
    return 0;
}

void mark_sock_readable(int fd) { set_mark(fd, &watch::marked, marked_fds); }

void mark_sock_writable(int fd) { set_mark(fd, &watch::write_marked, write_marked_fds); }

namespace {

// Each watch marked writable, served once as writable.
int serve_write_marks()
{
    int ran = 0;
    while (!write_marked_fds.empty()) {
        const int fd = write_marked_fds.front();
        write_marked_fds.erase(write_marked_fds.begin());
        watch &w = watches[fd];
        w.write_marked = false;
        w.callback(w.context, APP_WRITABLE);
        ++ran;
    }
    return ran;
}

// After a callback: the watches it marked writable, the timers that fell due
// meanwhile, and what those marked.
int after_callback()
{
    int ran = serve_write_marks();
    ran += platform::timers_run_due();
    return ran + serve_write_marks();
}

// One pass: what was marked writable before it, the due timers, then every
// ready watch whose callback is not skipped, each followed by
// after_callback().
int run_pass(int timeout_ms, std::vector<ready_watch> &ready, bool (*skipped)(sock_callback))
{
    int ran = serve_write_marks();
    collect_ready(timeout_ms, ready);
    ran += after_callback();
    for (size_t i = 0; i < ready.size() && !quit_requested; ++i) {
        const watch *w = find_watch(ready[i].fd);
        if (skipped && w && skipped(w->callback))
            continue;
        if (!deliver(ready[i]))
            continue;
        ran += 1 + after_callback();
    }
    return ran;
}

}  // namespace

int app_run_once(int timeout_ms) { return run_pass(timeout_ms, ready_now, nullptr); }

// A pass of its own, inside a callback of the outer one, which keeps its own
// list: it may then deliver an event that this pass has already served, as
// a level-triggered watch may always see (a read finds nothing: EAGAIN).
int platform::loop_pass_without(bool (*skipped)(sock_callback callback))
{
    std::vector<ready_watch> ready;
    return run_pass(0, ready, skipped);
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
    const watch *first = nullptr;
    for (const watch &w : watches)
        if (w.active && w.callback == callback && (!first || w.order < first->order))
            first = &w;
    return first ? first->context : nullptr;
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
    platform::tap_channel_stop();
    platform::signals_forget();
    platform::output_stop();
    platform::watches_forget();
    platform::timers_forget();
    platform::devices_forget();
}
