// SPDX-License-Identifier: GPL-2.0-only
// The event loop: level-triggered watches, hang-up, re-registration, and
// changes made by callbacks during a round.
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "platform_test.h"

namespace {

using platform_test::PlatformTest;

struct Pair {
    int fd[2];
    Pair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd); }
    ~Pair()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    void send(const char *bytes) const { ASSERT_GT(write(fd[1], bytes, strlen(bytes)), 0); }
    void close_peer()
    {
        close(fd[1]);
        fd[1] = -1;
    }
};

// One watch callback that records what it got and reads one byte per call.
struct Reader {
    int fd;
    std::string got;
    std::vector<int> events;
};

void read_one(void *context, int events)
{
    auto *r = static_cast<Reader *>(context);
    r->events.push_back(events);
    char c;
    if ((events & APP_READABLE) && read(r->fd, &c, 1) == 1)
        r->got += c;
}

void other_callback(void *context, int events) { static_cast<Reader *>(context)->events.push_back(-events); }

using LoopTest = PlatformTest;

TEST_F(LoopTest, ReadableIsReportedAgainWhileDataRemains)
{
    Pair p;
    Reader r{p.fd[0], {}, {}};
    ASSERT_EQ(register_sock(p.fd[0], APP_READABLE, &r, read_one), 0);
    p.send("ab");
    EXPECT_EQ(app_run_once(0), 1);
    EXPECT_EQ(app_run_once(0), 1);
    EXPECT_EQ(app_run_once(0), 0);
    EXPECT_EQ(r.got, "ab");
    EXPECT_EQ(r.events, (std::vector<int>{APP_READABLE, APP_READABLE}));
}

TEST_F(LoopTest, HangUpIsReportedWithoutBeingAsked)
{
    struct Case {
        int mask;
        const char *pending;
        int expected;
    } cases[] = {
        {0, "", APP_HANGUP},
        {APP_READABLE, "x", APP_READABLE | APP_HANGUP},
        {APP_READABLE, "", APP_READABLE | APP_HANGUP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mask);
        Pair p;
        Reader r{p.fd[0], {}, {}};
        if (*c.pending)
            p.send(c.pending);
        p.close_peer();
        register_sock(p.fd[0], c.mask, &r, read_one);
        EXPECT_EQ(app_run_once(0), 1);
        EXPECT_EQ(r.events, std::vector<int>{c.expected});
        unregister_sock(p.fd[0], &r, read_one);
    }
}

TEST_F(LoopTest, RegisteringAgainReplacesMaskCallbackAndContext)
{
    Pair p;
    Reader first{p.fd[0], {}, {}}, second{p.fd[0], {}, {}};
    register_sock(p.fd[0], APP_READABLE, &first, read_one);
    register_sock(p.fd[0], APP_WRITABLE, &second, other_callback);
    EXPECT_EQ(app_context_of(other_callback), &second);
    EXPECT_EQ(app_context_of(read_one), nullptr);

    EXPECT_EQ(app_run_once(0), 1);
    EXPECT_TRUE(first.events.empty());
    EXPECT_EQ(second.events, std::vector<int>{-APP_WRITABLE});
    // The old pair no longer names the watch.
    EXPECT_EQ(unregister_sock(p.fd[0], &first, read_one), -1);
    EXPECT_EQ(unregister_sock(p.fd[0], &second, other_callback), 0);
    EXPECT_EQ(app_run_once(0), 0);
}

// The first callback of a round closes the second watch's descriptor and
// reuses its number for a new, ready watch: neither gets the stale event.
struct Juggler {
    Pair *second;
    Reader *second_reader;
    std::unique_ptr<Pair> replacement{};
    Reader replacement_reader{-1, {}, {}};
    bool reused = false;
};

void juggle(void *context, int)
{
    auto *j = static_cast<Juggler *>(context);
    int old_fd = j->second->fd[0];
    unregister_sock(old_fd, j->second_reader, read_one);
    close(old_fd);
    j->second->fd[0] = -1;
    j->replacement = std::make_unique<Pair>();
    j->reused = j->replacement->fd[0] == old_fd;
    j->replacement_reader.fd = j->replacement->fd[0];
    j->replacement->send("z");
    register_sock(j->replacement->fd[0], APP_READABLE, &j->replacement_reader, read_one);
}

TEST_F(LoopTest, WatchRemovedOrReplacedInARoundGetsNoStaleEvent)
{
    Pair first, second;
    Reader second_reader{second.fd[0], {}, {}};
    Juggler j{&second, &second_reader};
    register_sock(first.fd[0], APP_READABLE, &j, juggle);
    register_sock(second.fd[0], APP_READABLE, &second_reader, read_one);
    first.send("a");
    second.send("b");

    EXPECT_EQ(app_run_once(0), 1);
    ASSERT_TRUE(j.reused);
    EXPECT_TRUE(second_reader.events.empty());
    EXPECT_TRUE(j.replacement_reader.events.empty());

    unregister_sock(first.fd[0], &j, juggle);
    EXPECT_EQ(app_run_once(0), 1);
    EXPECT_EQ(j.replacement_reader.got, "z");
}

void unwatch_self(void *context, int)
{
    auto *r = static_cast<Reader *>(context);
    r->events.push_back(0);
    unregister_sock(r->fd, r, unwatch_self);
}

TEST_F(LoopTest, CallbackMayUnregisterItsOwnDescriptor)
{
    Pair p;
    Reader r{p.fd[0], {}, {}};
    register_sock(p.fd[0], APP_READABLE, &r, unwatch_self);
    p.send("x");
    EXPECT_EQ(app_run_once(0), 1);
    EXPECT_EQ(app_run_once(0), 0);
    EXPECT_EQ(r.events.size(), 1u);
}

TEST_F(LoopTest, AppQuitEndsAppRunAfterTheCurrentCallback)
{
    Pair a, b;
    Reader ra{a.fd[0], {}, {}}, rb{b.fd[0], {}, {}};
    register_sock(a.fd[0], APP_READABLE, &ra, [](void *context, int events) {
        read_one(context, events);
        app_quit();
    });
    register_sock(b.fd[0], APP_READABLE, &rb, read_one);
    a.send("x");
    b.send("y");
    EXPECT_EQ(app_run(), 0);
    EXPECT_EQ(ra.got, "x");
    EXPECT_TRUE(rb.events.empty());
}

TEST_F(LoopTest, ResetForgetsWatchesAndTimers)
{
    Pair p;
    Reader r{p.fd[0], {}, {}};
    register_sock(p.fd[0], APP_READABLE, &r, read_one);
    int t = create_timer(10, &r, [](void *context) { static_cast<Reader *>(context)->events.push_back(99); });
    start_timer(t, -1);
    p.send("x");
    app_reset();
    EXPECT_EQ(app_run_once(0), 0);
    app_advance(100);
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(start_timer(t, 1), -1);
}

// On the real clock a timer runs only once its whole period has passed since
// it was started, however the start falls within a millisecond: asked without
// waiting (a busy loop, as when other descriptors keep the loop turning) and
// from a blocking poll. Only lower bounds are checked, which the timer
// guarantees whatever the scheduling.
TEST(RealClockTest, TimerRunsFromTheLoopOnTheMonotonicClock)
{
    platform_test::TempRoot root;
    platform_test::init_app({"--root", root.path});
    using std::chrono::steady_clock;
    static steady_clock::time_point ran_at;
    int t = create_timer(1, nullptr, [](void *) { ran_at = steady_clock::now(); });
    for (int timeout_ms : {0, 5000}) {
        SCOPED_TRACE(timeout_ms);
        ran_at = {};
        const long long before_ms = app_now_ms();
        const steady_clock::time_point before = steady_clock::now();
        start_timer(t, 1);
        while (ran_at == steady_clock::time_point{})
            app_run_once(timeout_ms);
        EXPECT_GE(ran_at - before, std::chrono::milliseconds(1));
        EXPECT_GE(app_now_ms(), before_ms + 1);
        EXPECT_EQ(app_run_once(0), 0);
    }
    app_reset();
}

}  // namespace

// Watches of one pass are served in the order of their first registration,
// whatever order the descriptors have or the kernel reports them in; a
// registration made again keeps its place.
TEST_F(LoopTest, OnePassServesWatchesInTheOrderOfFirstRegistration)
{
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < 4; ++i)
        pairs.push_back(std::make_unique<Pair>());
    static std::vector<int> served;
    served.clear();
    const auto serve = [](void *context, int) {
        auto *r = static_cast<Reader *>(context);
        char c;
        if (read(r->fd, &c, 1) == 1)
            served.push_back(c - '0');
    };
    std::vector<Reader> readers;
    for (auto &p : pairs)
        readers.push_back({p->fd[0], {}, {}});
    for (int i : {2, 0, 3, 1})
        register_sock(readers[i].fd, APP_READABLE, &readers[i], serve);
    register_sock(readers[2].fd, APP_READABLE, &readers[2], serve);  // again: still first
    for (int i : {3, 1, 0, 2})
        pairs[i]->send(std::to_string(i).c_str());
    EXPECT_EQ(app_run_once(0), 4);
    EXPECT_EQ(served, (std::vector<int>{2, 0, 3, 1}));
}

// A descriptor closed while watched and its number taken by a new one: the
// new registration is served, the old one never.
TEST_F(LoopTest, NumberOfADescriptorClosedWhileWatchedCanBeWatchedAgain)
{
    auto first = std::make_unique<Pair>();
    Reader old_reader{first->fd[0], {}, {}};
    register_sock(first->fd[0], APP_READABLE, &old_reader, read_one);
    const int number = first->fd[0];
    first.reset();
    Pair second;
    ASSERT_EQ(second.fd[0], number);
    Reader reader{second.fd[0], {}, {}};
    ASSERT_EQ(register_sock(second.fd[0], APP_READABLE, &reader, read_one), 0);
    second.send("n");
    EXPECT_EQ(app_run_once(0), 1);
    EXPECT_EQ(reader.got, "n");
    EXPECT_TRUE(old_reader.events.empty());
}

// What epoll cannot watch (a regular file, /dev/null) is ready at once for
// what it was asked, as poll(2) reports it, and dropped when closed.
TEST_F(LoopTest, DescriptorsWithoutReadinessAreAlwaysReady)
{
    struct Case {
        const char *path;
        int flags;
        int mask;
    } cases[] = {
        {"/dev/null", O_RDONLY, APP_READABLE},
        {"/dev/null", O_WRONLY, APP_WRITABLE},
        {"/proc/self/status", O_RDONLY, APP_READABLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const int fd = open(c.path, c.flags | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        Reader r{fd, {}, {}};
        ASSERT_EQ(register_sock(fd, c.mask, &r, other_callback), 0);
        EXPECT_EQ(app_run_once(-1), 1);  // no wait
        EXPECT_EQ(app_run_once(-1), 1);
        EXPECT_EQ(r.events, (std::vector<int>{-c.mask, -c.mask}));
        close(fd);
        EXPECT_EQ(app_run_once(0), 0);
        EXPECT_EQ(app_context_of(other_callback), nullptr) << "still watched";
    }
}

// A watch marked readable is served once, on the next pass and without a
// wait, whether or not the kernel has data: merged with what the kernel
// reports, kept while the watch asks only for writing, gone with the watch.
TEST_F(LoopTest, MarkedWatchIsServedAsReadableOnTheNextPass)
{
    struct Case {
        const char *what;
        const char *data;  // in the socket before the pass
        int first_mask;    // asked for when marked; then reading is asked for
        std::vector<int> events;
    } cases[] = {
        {"nothing to read", "", APP_READABLE, {-APP_READABLE}},
        {"data to read as well: one event", "d", APP_READABLE, {-APP_READABLE}},
        {"writing only: the mark waits", "", APP_WRITABLE, {-APP_WRITABLE, -APP_READABLE}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        Reader r{p.fd[0], {}, {}};
        register_sock(p.fd[0], c.first_mask, &r, other_callback);
        if (*c.data)
            p.send(c.data);
        mark_sock_readable(p.fd[0]);
        mark_sock_readable(p.fd[0]);  // twice: still one event
        EXPECT_EQ(app_run_once(-1), 1);
        register_sock(p.fd[0], APP_READABLE, &r, other_callback);
        if (c.first_mask != APP_READABLE) {
            EXPECT_EQ(app_run_once(-1), 1);
        }
        if (!*c.data) {
            EXPECT_EQ(app_run_once(0), 0) << "the mark was served once";
        }
        EXPECT_EQ(r.events, c.events);
    }
    Pair p;
    Reader r{p.fd[0], {}, {}};
    register_sock(p.fd[0], APP_READABLE, &r, other_callback);
    mark_sock_readable(p.fd[0]);
    unregister_sock(p.fd[0], &r, other_callback);
    register_sock(p.fd[0], APP_READABLE, &r, other_callback);
    EXPECT_EQ(app_run_once(0), 0) << "the mark went with the watch";
    EXPECT_TRUE(r.events.empty());
}

// A marked watch registered again by an earlier callback of the same pass
// loses that pass's event, as a kernel event would, but not its mark.
TEST_F(LoopTest, MarkOutlivesAnEventDroppedAsStale)
{
    Pair first, marked;
    static Reader marked_reader;
    marked_reader = {marked.fd[0], {}, {}};
    const auto register_marked_again = [](void *context, int events) {
        read_one(context, events);
        register_sock(marked_reader.fd, APP_READABLE, &marked_reader, other_callback);
    };
    Reader first_reader{first.fd[0], {}, {}};
    register_sock(first.fd[0], APP_READABLE, &first_reader, register_marked_again);
    register_sock(marked.fd[0], APP_READABLE, &marked_reader, other_callback);
    first.send("a");
    mark_sock_readable(marked.fd[0]);
    EXPECT_EQ(app_run_once(0), 1);
    EXPECT_TRUE(marked_reader.events.empty());
    EXPECT_EQ(app_run_once(0), 1);
    EXPECT_EQ(marked_reader.events, (std::vector<int>{-APP_READABLE}));
    EXPECT_EQ(app_run_once(0), 0);
}

// A watch marked writable is served as writable once, right after the
// callback that marked it and before the next watch of the pass, although it
// asks only for reading; marked outside a pass it is served first in the
// next one, without a wait; unregistering drops the mark.
TEST_F(LoopTest, WatchMarkedWritableIsServedRightAfterTheCallbackThatMarkedIt)
{
    Pair first, marked, last;
    static std::vector<std::string> served;
    served.clear();
    static int marked_fd;
    marked_fd = marked.fd[0];
    const auto serve = [](void *context, int events) {
        auto *r = static_cast<Reader *>(context);
        char c = '?';
        if ((events & APP_READABLE) && read(r->fd, &c, 1) == 1 && c == 'm')
            mark_sock_writable(marked_fd);
        served.push_back(std::string(1, c) + ((events & APP_WRITABLE) ? " writable" : ""));
    };
    Reader readers[] = {{first.fd[0], {}, {}}, {last.fd[0], {}, {}}, {marked.fd[0], {}, {}}};
    for (Reader &r : readers)
        register_sock(r.fd, APP_READABLE, &r, serve);
    first.send("m");
    last.send("l");
    EXPECT_EQ(app_run_once(0), 3);
    EXPECT_EQ(served, (std::vector<std::string>{"m", "? writable", "l"}));
    EXPECT_EQ(app_run_once(0), 0) << "served once";

    served.clear();
    mark_sock_writable(marked.fd[0]);
    mark_sock_writable(marked.fd[0]);
    EXPECT_EQ(app_run_once(0), 1);
    EXPECT_EQ(served, (std::vector<std::string>{"? writable"}));

    mark_sock_writable(marked.fd[0]);
    unregister_sock(marked.fd[0], &readers[2], serve);
    register_sock(marked.fd[0], APP_READABLE, &readers[2], serve);
    EXPECT_EQ(app_run_once(0), 0) << "the mark went with the watch";
}

// A connection whose callback keeps finding another request in what it has
// read (marked readable again every time) leaves the other watches their
// turn: each is served within two passes.
TEST_F(LoopTest, WatchMarkedOverAndOverLeavesTheOthersTheirTurn)
{
    Pair busy, other;
    static int busy_fd;
    busy_fd = busy.fd[0];
    const auto serve_again = [](void *context, int events) {
        other_callback(context, events);
        mark_sock_readable(busy_fd);
    };
    Reader busy_reader{busy.fd[0], {}, {}}, other_reader{other.fd[0], {}, {}};
    register_sock(busy.fd[0], APP_READABLE, &busy_reader, serve_again);
    register_sock(other.fd[0], APP_READABLE, &other_reader, read_one);
    mark_sock_readable(busy.fd[0]);
    for (const char *byte : {"a", "b", "c"}) {
        other.send(byte);
        int passes = 0;
        while (other_reader.got.find(*byte) == std::string::npos && passes < 10) {
            app_run_once(0);
            ++passes;
        }
        EXPECT_LE(passes, 2) << byte;
    }
}
