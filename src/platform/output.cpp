// SPDX-License-Identifier: GPL-2.0-only
// Where the server's trace and log lines go, without ever making the loop
// wait: standard output and standard error.
// Each output hands a line to its descriptor at once when it takes it; what it
// does not take waits in a bounded queue (output_queue.h, 64 KiB per output)
// and goes out from a writable watch in the loop; past the bound whole lines
// are dropped and a line "<program>: N lines dropped: output was not read in
// time" stands in their place. Like the rest of the framework, it is used
// from the loop's one thread only.
//
// Standard output and error are shared with whoever started us (a shell, a
// terminal, a pipe, the service manager's socket). O_NONBLOCK on descriptors 1
// and 2 would change that shared open file description: the shell and the
// other programs on the same pipe or terminal would get EAGAIN too, and a
// crash would leave it set. So the flag is never set on them:
// - a pipe, FIFO or terminal is opened again through /proc/self/fd/N, which
//   gives a description of our own that can be non-blocking;
// - a socket is written with send(MSG_DONTWAIT), a flag of the call alone;
// - a regular file is written as it is: it never waits for a reader. So is a
//   pipe or terminal that cannot be opened again (no /proc, a FIFO without a
//   reader), but only when poll reports it writable and at most PIPE_BUF
//   bytes at a time, which a writable pipe takes whole.
// Descriptors 1 and 2 are looked at before every line, so the output follows
// them when they are pointed elsewhere.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/app.h"
#include "platform/framework.h"
#include "platform/output_queue.h"

namespace {

using platform::config;
using platform::output_queue;

constexpr size_t queue_limit = 64 * 1024;  // bytes kept per output beyond what its descriptor holds

std::string drop_line(unsigned long long n)
{
    return config.program + ": " + std::to_string(n) + " lines dropped: output was not read in time";
}

std::string drop_notice(unsigned long long n) { return drop_line(n) + "\n"; }

// One output: the descriptor written and watched, and its queue.
struct sink {
    sink(output_queue::kind kind, output_queue::send_function send, output_queue::notice_function notice)
        : queue(kind, queue_limit, std::move(send), std::move(notice))
    {}
    sink(const sink &) = delete;
    sink &operator=(const sink &) = delete;

    int fd = -1;
    bool watched = false;
    output_queue queue;
};

void on_writable(void *context, int events);

// Watched for writability exactly while something waits.
void watch_update(sink &s)
{
    const bool want = !s.queue.empty() && s.fd >= 0;
    if (want == s.watched)
        return;
    if (want)
        register_sock(s.fd, APP_WRITABLE, &s, on_writable);
    else
        unregister_sock(s.fd, &s, on_writable);
    s.watched = want;
}

void unwatch(sink &s)
{
    if (s.watched)
        unregister_sock(s.fd, &s, on_writable);
    s.watched = false;
}

void on_writable(void *context, int)
{
    sink &s = *static_cast<sink *>(context);
    s.queue.flush();
    watch_update(s);
}

// ---- Standard output and standard error ----

enum class stream_mode { closed, own, socket, plain };

struct stream_sink : sink {
    explicit stream_sink(int n)
        : sink(
              output_queue::stream, [this](std::string_view b) { return send(b); }, drop_notice),
          target(n)
    {}
    ssize_t send(std::string_view bytes);

    int target;  // 1 or 2
    stream_mode mode = stream_mode::closed;
    dev_t dev = 0;  // what target was when mode was chosen
    ino_t ino = 0;
};

stream_sink out_stream{1};
stream_sink err_stream{2};

ssize_t stream_sink::send(std::string_view bytes)
{
    switch (mode) {
    case stream_mode::own:
        return write(fd, bytes.data(), bytes.size());
    case stream_mode::socket:
        return ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    case stream_mode::plain: {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 0) <= 0) {
            errno = EAGAIN;
            return -1;
        }
        // POLLERR or POLLHUP: the write tells which error.
        return write(fd, bytes.data(), std::min<size_t>(bytes.size(), PIPE_BUF));
    }
    case stream_mode::closed:
        break;
    }
    errno = EBADF;
    return -1;
}

void close_own(stream_sink &s)
{
    unwatch(s);
    if (s.mode == stream_mode::own)
        close(s.fd);
    s.mode = stream_mode::closed;
    s.fd = -1;
}

// Chooses how to write the stream's descriptor, again whenever it has been
// pointed at another file. Lines still waiting go to the new one.
void follow_target(stream_sink &s)
{
    struct stat st;
    if (fstat(s.target, &st) < 0) {
        close_own(s);
        return;
    }
    if (s.mode != stream_mode::closed && st.st_dev == s.dev && st.st_ino == s.ino)
        return;
    close_own(s);
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.fd = s.target;
    s.mode = stream_mode::plain;
    if (S_ISSOCK(st.st_mode)) {
        s.mode = stream_mode::socket;
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        const std::string self = "/proc/self/fd/" + std::to_string(s.target);
        const int own = open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (own >= 0) {
            s.fd = own;
            s.mode = stream_mode::own;
        }
    }
}

void stream_put(stream_sink &s, std::string text)
{
    follow_target(s);
    s.queue.put(std::move(text));
    watch_update(s);
}

long long real_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

}  // namespace

void platform::output_trace(int where, std::string text)
{
    stream_put(where & TRACE_OUT ? out_stream : err_stream, std::move(text));
}

void platform::output_log(int, std::string text) { stream_put(err_stream, std::move(text)); }

// Opened now, so that the descriptors the server holds do not change at its
// first line.
void platform::output_start()
{
    follow_target(out_stream);
    follow_target(err_stream);
}

void platform::output_stop()
{
    app_flush_output(OUTPUT_FLUSH_WAIT_MS);
    for (stream_sink *s : {&out_stream, &err_stream}) {
        close_own(*s);
        s->queue.clear();
    }
}

bool app_flush_output(int timeout_ms)
{
    const int error = errno;
    const long long deadline = real_ms() + std::max(timeout_ms, 0);
    for (;;) {
        std::vector<pollfd> waiting;
        for (stream_sink *s : {&out_stream, &err_stream}) {
            if (!s->queue.flush() && s->fd >= 0)
                waiting.push_back({s->fd, POLLOUT, 0});
            watch_update(*s);
        }
        const long long left = deadline - real_ms();
        if (waiting.empty() || left <= 0) {
            errno = error;
            return waiting.empty();
        }
        poll(waiting.data(), waiting.size(), static_cast<int>(left));
    }
}
