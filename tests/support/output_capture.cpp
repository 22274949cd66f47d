// SPDX-License-Identifier: GPL-2.0-only
// Captures file descriptors 1 and 2 through pipes. A thread keeps what comes
// and passes it on to the original descriptors, so the test's own messages
// stay visible; a reader has the server's output handed on and drains the
// pipes itself before it looks, so the text is complete up to the moment of
// the call. The pipes are made large, so that the server's output does not
// wait for the thread (let alone drop lines) however much a test prints.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "platform/app.h"
#include "support/harness.h"

namespace test {
namespace {

constexpr int kPipeSize = 1 << 20;  // the usual most a process may ask for
constexpr int kFlushTimeoutMs = 5000;

}  // namespace

struct OutputCapture::Impl {
    struct Stream {
        int target;      // 1 or 2
        int saved = -1;  // the original descriptor
        int read_end = -1;
        std::string text;
    };
    Stream streams[2] = {{1, -1, -1, {}}, {2, -1, -1, {}}};
    std::mutex mutex;
    std::thread thread;
    int stop[2] = {-1, -1};  // ends the thread even if a child still holds a pipe

    Impl();
    ~Impl();
    // Reads what the pipes hold now; with the mutex held.
    bool drain(Stream &s);
    void run();
    std::string captured(int index);
};

OutputCapture::Impl::Impl()
{
    fflush(nullptr);
    for (Stream &s : streams) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "OutputCapture: pipe failed";
            return;
        }
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);
        s.saved = fcntl(s.target, F_DUPFD_CLOEXEC, 3);
        s.read_end = fds[0];
        dup2(fds[1], s.target);
        close(fds[1]);
    }
    if (pipe2(stop, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "OutputCapture: pipe failed";
        return;
    }
    thread = std::thread([this] { run(); });
}

OutputCapture::Impl::~Impl()
{
    std::cout.flush();
    std::cerr.flush();
    fflush(nullptr);
    // Putting the originals back closes the pipes' last write ends.
    for (Stream &s : streams)
        if (s.saved >= 0)
            dup2(s.saved, s.target);
    if (thread.joinable()) {
        [[maybe_unused]] ssize_t n = write(stop[1], "", 1);
        thread.join();
    }
    for (int fd : stop)
        if (fd >= 0)
            close(fd);
    for (Stream &s : streams) {
        if (s.saved >= 0)
            close(s.saved);
        if (s.read_end >= 0)
            close(s.read_end);
    }
}

bool OutputCapture::Impl::drain(Stream &s)
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(s.read_end, buf, sizeof buf);
        if (n <= 0)
            return n < 0;  // false at end of file
        s.text.append(buf, static_cast<size_t>(n));
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(s.saved, buf + done, static_cast<size_t>(n - done));
            if (w <= 0)
                break;
            done += w;
        }
    }
}

void OutputCapture::Impl::run()
{
    bool open[2] = {streams[0].read_end >= 0, streams[1].read_end >= 0};
    while (open[0] || open[1]) {
        pollfd fds[3];
        for (int i = 0; i < 2; ++i)
            fds[i] = {open[i] ? streams[i].read_end : -1, POLLIN, 0};
        fds[2] = {stop[0], POLLIN, 0};
        if (poll(fds, 3, -1) < 0)
            continue;
        std::lock_guard lock(mutex);
        for (int i = 0; i < 2; ++i)
            if (fds[i].revents || fds[2].revents)
                open[i] = open[i] && drain(streams[i]);
        if (fds[2].revents)
            return;
    }
}

OutputCapture::OutputCapture() : impl_(std::make_unique<Impl>()) {}
OutputCapture::~OutputCapture() = default;

std::string OutputCapture::Impl::captured(int index)
{
    std::cout.flush();
    std::cerr.flush();
    fflush(nullptr);
    app_flush_output(kFlushTimeoutMs);
    std::lock_guard lock(mutex);
    if (streams[index].read_end >= 0)
        drain(streams[index]);
    return streams[index].text;
}

std::string OutputCapture::out() { return impl_->captured(0); }
std::string OutputCapture::err() { return impl_->captured(1); }

}  // namespace test
