// SPDX-License-Identifier: GPL-2.0-only
// The real server ended by SIGTERM or SIGINT: it says why it stops, exits
// with status 0, its clients see the end of their connections, its sockets
// are gone, and the display is left as it was, without one more request.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include "support/harness.h"

namespace {

constexpr uint8_t SCAN_1 = 0x53;
// Enough output to fill a small pipe and what the server keeps besides.
constexpr int kFloodKeys = 2000;

TEST(Shutdown, SignalEndsTheServerCleanly)
{
    const struct {
        const char *name;
        int signal;
        bool output_unread;  // standard output and error a full pipe nobody reads
    } cases[] = {
        {"SIGTERM", SIGTERM, false},
        {"SIGINT", SIGINT, false},
        {"SIGTERM with output nobody reads", SIGTERM, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int pipe_fds[2] = {-1, -1};
        if (c.output_unread) {
            ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
            fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096);
        }
        emu::Terminal term;
        test::ServerProcess server(term, {}, pipe_fds[1]);
        auto older = server.connect();
        auto focus = server.connect();
        focus->send('T', "disp\n<MShown\n");
        server.settle();
        if (c.output_unread)
            server.type(std::vector<uint8_t>(kFloodKeys, SCAN_1));
        server.settle();
        const emu::PanelState panel = term.panel();
        term.clear_requests();

        ASSERT_EQ(kill(server.pid(), c.signal), 0);
        ASSERT_TRUE(test::wait_until([&] { return !server.alive(); })) << "still running";
        const int status = server.stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        EXPECT_TRUE(focus->closed());
        EXPECT_TRUE(older->closed());
        EXPECT_FALSE(std::filesystem::exists(term.path("tmp/uisvr.0")));
        EXPECT_FALSE(std::filesystem::exists(term.path("run/clock")));
        EXPECT_TRUE(term.requests().empty()) << "no device request after the signal";
        EXPECT_EQ(term.panel().on, panel.on);
        EXPECT_EQ(term.panel().frames, panel.frames);
        EXPECT_TRUE(term.panel().frame == panel.frame);
        // The last line it writes, for the server's own output file.
        if (!c.output_unread) {
            const std::regex stop(
                "uisvr: L4 uisvr_terminate \\(uisvr:[0-9]+\\): stopping: " + std::string(c.name) + "\n$");
            EXPECT_TRUE(std::regex_search(server.output(), stop)) << server.output();
        }
        for (int fd : pipe_fds)
            if (fd >= 0)
                close(fd);
    }
}

}  // namespace
