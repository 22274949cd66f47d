// SPDX-License-Identifier: GPL-2.0-only
// The output writer on real descriptors: a pipe nobody reads on standard
// output, shared with whoever started us, and a FIFO whose reader goes away
// and comes back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "platform_test.h"

namespace {

using platform_test::init_app;
using platform_test::TempRoot;

constexpr char kNotice[] = " lines dropped: output was not read in time\n";

// Points descriptor n at fd for as long as it lives.
class Redirect {
public:
    Redirect(int n, int fd) : n_(n), saved_(dup(n)) { dup2(fd, n); }
    ~Redirect()
    {
        dup2(saved_, n_);
        close(saved_);
    }

private:
    int n_, saved_;
};

std::string read_all(int fd)
{
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

TEST(Output, FullPipeNeitherWaitsNorChangesTheSharedDescription)
{
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string text;
    {
        Redirect out(1, fds[1]);
        init_app({});
        const std::string line(99, 'x');
        for (int i = 0; i < 2000; ++i)  // three times the pipe and what is kept
            trace_printf(TRACE_OUT, "%s\n", line.c_str());
        EXPECT_EQ(fcntl(1, F_GETFL) & O_NONBLOCK, 0) << "the shell's description is left as it was";
        // The reader comes back and reads as the server hands the rest on.
        for (int round = 0; round < 100 && !app_flush_output(0); ++round)
            text += read_all(fds[0]);
        text += read_all(fds[0]);
        app_reset();
    }
    close(fds[1]);
    const size_t notice = text.find(kNotice);
    ASSERT_NE(notice, std::string::npos);
    EXPECT_EQ(text.substr(notice + sizeof kNotice - 1), "") << "nothing was printed after the drop";
    const size_t kept = text.rfind('\n', notice) + 1;
    EXPECT_EQ(kept % 100, 0u) << "whole lines before the notice";
    EXPECT_EQ(std::to_string(2000 - kept / 100), text.substr(kept + 7, notice - kept - 7));
    close(fds[0]);
}

TEST(Output, FifoWhoseReaderComesBackGetsTheCountFirst)
{
    TempRoot root;
    const std::string fifo = root.at("tmp/log");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    signal(SIGPIPE, SIG_IGN);  // as the server does
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    close(reader);  // no reader: the FIFO cannot even be opened again for writing
    std::string text;
    {
        Redirect err(2, writer);
        init_app({});
        trace_printf(TRACE_ERR, "lost 1\n");
        trace_printf(TRACE_ERR, "lost 2\n");
        reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        trace_printf(TRACE_ERR, "kept\n");
        text = read_all(reader);
        app_reset();
    }
    EXPECT_EQ(text, std::string("uisvr: 2") + kNotice + "kept\n");
    close(reader);
    close(writer);
}

}  // namespace
