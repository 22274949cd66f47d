// SPDX-License-Identifier: GPL-2.0-only
// What the client library tells a scenario runner (UICLIENT_IDLE): a wait
// says "idle" before it blocks and "busy" when it returns, before anything
// is handed out; a wait on the virtual clock says which time it saw; a wait
// that does not block says nothing; and a report that cannot be sent
// changes no errno. Each test runs in its own process, so each sets the
// variables before the library's first use.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "uiclient.h"
#include "uiclient_clock.h"
#include "uisim/scenario_runner.h"

namespace {

using namespace std::chrono_literals;

// The runner's end: a datagram socket named by UICLIENT_IDLE that takes the
// sender's credentials.
class RunnerSocket {
public:
    RunnerSocket()
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address;
        EXPECT_TRUE(uiclient::unix_address(path, address));
        const int on = 1;
        EXPECT_EQ(setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
        EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
        setenv("UICLIENT_IDLE", path.c_str(), 1);
    }
    ~RunnerSocket() { close(fd_); }

    // The next report, waiting up to five seconds; "" when none came. Every
    // one must come from this process.
    std::string next()
    {
        pollfd p{fd_, POLLIN, 0};
        std::optional<uisim::scenario::IdleDatagram> datagram;
        if (poll(&p, 1, 5000) == 1)
            datagram = uisim::scenario::receive_idle_datagram(fd_, 0);
        if (!datagram)
            return {};
        EXPECT_EQ(datagram->sender, getpid());
        return datagram->text;
    }
    bool nothing_more()
    {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }

    test::TempDir dir;
    const std::string path = dir.path + "/idle";

private:
    int fd_ = -1;
};

TEST(IdleReports, NextEventIsIdleWhileItBlocksAndBusyBeforeItHandsOutTheEvent)
{
    RunnerSocket runner;
    const std::string server_path = runner.dir.path + "/server";
    const int listener = test::listen_unix(server_path, 1);
    uiclient::client ui;
    ASSERT_FALSE(ui.connect(server_path));
    const int server = accept(listener, nullptr, nullptr);

    std::optional<uiclient::event> ev;
    EXPECT_FALSE(ui.next_event(ev, 0ms));
    EXPECT_TRUE(runner.nothing_more()) << "a wait without a timeout does not block";

    // The packets come once the wait has said it blocks: two in one piece.
    std::thread server_side([&] {
        EXPECT_EQ(runner.next(), "idle");
        EXPECT_EQ(write(server, "K0001SK00011", 12), 12);
    });
    ASSERT_FALSE(ui.next_event(ev, 5s));
    server_side.join();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->key, 'S');
    EXPECT_EQ(runner.next(), "busy");
    // The second was read with the first: handed out without a wait.
    ASSERT_FALSE(ui.next_event(ev, 5s));
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->key, '1');
    EXPECT_TRUE(runner.nothing_more());
    close(server);
    close(listener);
}

TEST(IdleReports, PollUntilOnTheVirtualClockSaysTheTimeItWaitsAt)
{
    RunnerSocket runner;
    // The clock replaced whole from a folder the library does not watch, so
    // that each step wakes it once.
    const std::string clock_path = runner.dir.path + "/virtual-clock",
                      partial = runner.dir.path + "/new/clock";
    ASSERT_EQ(mkdir((runner.dir.path + "/new").c_str(), 0700), 0);
    const auto set_clock = [&](const char *text) {
        std::ofstream(partial) << text;
        ASSERT_EQ(rename(partial.c_str(), clock_path.c_str()), 0);
    };
    setenv("UICLIENT_CLOCK", clock_path.c_str(), 1);
    set_clock("1500\n");
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pollfd never{pipe_fds[0], POLLIN, 0};

    // Woken by the clock at 1999 ms, it waits again, saying so; at 2000 its
    // deadline has passed and it returns without another wait.
    std::thread steps([&] {
        EXPECT_EQ(runner.next(), "idle 1500");
        set_clock("1999\n");
        EXPECT_EQ(runner.next(), "busy");
        EXPECT_EQ(runner.next(), "idle 1999");
        set_clock("2000\n");
        EXPECT_EQ(runner.next(), "busy");
    });
    EXPECT_EQ(uiclient::poll_until(&never, 1, uiclient::clock::time_point(2000ms)), 0);
    steps.join();
    EXPECT_TRUE(runner.nothing_more());

    // Without a deadline the clock does not matter to it.
    std::thread writer([&] {
        EXPECT_EQ(runner.next(), "idle");
        EXPECT_EQ(write(pipe_fds[1], "x", 1), 1);
    });
    EXPECT_EQ(uiclient::poll_until(&never, 1, uiclient::clock::time_point::max()), 1);
    writer.join();
    EXPECT_EQ(runner.next(), "busy");
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

// With no runner at the path every report fails; what the wait itself
// failed with is still what the caller sees.
TEST(IdleReports, AReportThatCannotBeSentLeavesTheWaitsErrno)
{
    test::TempDir dir;
    setenv("UICLIENT_IDLE", (dir.path + "/nobody").c_str(), 1);
    unsetenv("UICLIENT_CLOCK");
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    std::vector<pollfd> too_many(files.rlim_cur + 1, pollfd{-1, 0, 0});
    errno = 0;
    EXPECT_EQ(uiclient::poll_until(too_many.data(), too_many.size(), uiclient::clock::time_point::max()), -1);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
