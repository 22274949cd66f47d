// SPDX-License-Identifier: GPL-2.0-only
// The clock protocol on DIR/run/clock, through the real socket.
#include <algorithm>
#include <cerrno>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform_test.h"
#include "uiclient_wire.h"

namespace {

using platform_test::PlatformTest;
using uiclient::connect_unix;

// Sends command lines to the app's clock socket and checks the text that comes back. The test
// drives the app itself: exchange() writes to the socket, lets the app work through app_run_once()
// and then collects the reply without blocking. Virtual time stands at 0 when a fixture test
// begins and moves as the "advance" commands ask, so the expected times are exact sums.
class ClockSocketTest : public PlatformTest {
protected:
    int connect_clock()
    {
        int fd = connect_unix(root.at("run/clock"));
        EXPECT_GE(fd, 0);
        return fd;
    }
    // Sends bytes and runs the loop until `lines` whole reply lines are in.
    std::string exchange(int fd, const std::string &bytes, int lines = 1)
    {
        if (!bytes.empty()) {
            EXPECT_EQ(send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        }
        std::string reply;
        // The limit of 50 rounds turns a missing reply into a short string instead of a hang. With
        // lines = 0 the condition fails at once: the bytes are sent, but the loop never runs.
        for (int round = 0; round < 50 && std::count(reply.begin(), reply.end(), '\n') < lines; ++round) {
            app_run_once(0);
            char buf[256];
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                reply.append(buf, static_cast<size_t>(n));
        }
        return reply;
    }
};

TEST_F(ClockSocketTest, AnswersAdvanceNowAndErrors)
{
    // The rows share one connection and one clock, so their order matters: 250 is reached in the
    // second row, and the last row shows that no rejected line moved it.
    struct Case {
        const char *line;
        const char *reply_prefix;
    } cases[] = {
        {"now\n", "now 0\n"},           {"advance 250\n", "now 250\n"},
        {"advance 0\r\n", "now 250\n"}, {"bogus\n", "error "},
        {"now 5\n", "error "},          {"advance -5\n", "error "},
        {"advance 12x\n", "error "},    {"advance\n", "error "},
        {"advance \n", "error "},       {"\n", "error "},
        {"settle\n", "now 250\n"},      {"settle now\n", "error "},
        {"now\n", "now 250\n"},
    };
    int fd = connect_clock();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::string reply = exchange(fd, c.line);
        EXPECT_TRUE(reply.starts_with(c.reply_prefix)) << reply;
        EXPECT_TRUE(reply.ends_with("\n"));
    }
    close(fd);
}

TEST_F(ClockSocketTest, AdvanceRunsTheTimersThatFallDue)
{
    static long long ran_at = -1;
    int t = create_timer(200, nullptr, [](void *) { ran_at = app_now_ms(); });
    start_timer(t, 1);
    int fd = connect_clock();
    EXPECT_EQ(exchange(fd, "advance 199\n"), "now 199\n");
    // One millisecond short of the 200 the timer waits for.
    EXPECT_EQ(ran_at, -1);
    EXPECT_EQ(exchange(fd, "advance 51\n"), "now 250\n");
    // The callback sees its own due time, 200, although the command went on to 250.
    EXPECT_EQ(ran_at, 200);
    close(fd);
}

TEST_F(ClockSocketTest, BuffersPartialLinesPerClient)
{
    int a = connect_clock(), b = connect_clock();
    EXPECT_EQ(exchange(a, "adv", 0), "");
    EXPECT_EQ(exchange(b, "advance 7\n"), "now 7\n");
    // The first half sent on `a` survives the command on `b`: 7 + 5 = 12.
    EXPECT_EQ(exchange(a, "ance 5\nnow\n", 2), "now 12\nnow 12\n");
    close(a);
    close(b);
}

TEST_F(ClockSocketTest, OverlongLineEndsTheConnection)
{
    int fd = connect_clock();
    std::string reply = exchange(fd, std::string(300, 'a'));
    EXPECT_TRUE(reply.starts_with("error ")) << reply;
    // After the error one more round lets the app hang up; recv then gives 0, where an open
    // connection would give -1.
    app_run_once(0);
    char c;
    EXPECT_EQ(recv(fd, &c, 1, MSG_DONTWAIT), 0);
    close(fd);
}

TEST_F(ClockSocketTest, SocketIsGroupOnlyAndRemovedByReset)
{
    struct stat st;
    ASSERT_EQ(stat(root.at("run/clock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    app_reset();
    EXPECT_EQ(connect_unix(root.at("run/clock")), -1);
    // ENOENT means that the file is gone; a leftover socket file would give ECONNREFUSED.
    EXPECT_EQ(errno, ENOENT);
}

TEST(ClockOptionTest, NoClockSocketOnTheRealClock)
{
    platform_test::TempRoot root;
    platform_test::init_app({"--root", root.path});
    EXPECT_FALSE(std::filesystem::exists(root.at("run/clock")));
    EXPECT_EQ(app_virtual_time(), 0);
    app_reset();
}

}  // namespace
