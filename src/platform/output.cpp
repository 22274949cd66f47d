// SPDX-License-Identifier: GPL-2.0-only
// Where the server's trace and log lines go, without ever making the loop
// wait: standard output and standard error, or the system log under --syslog.
// Each output hands a line to its descriptor at once when it takes it; what it
// does not take waits in a bounded queue (output_queue.h, 64 KiB per output)
// and goes out from a writable watch in the loop; past the bound whole lines
// are dropped and a line "<program>: N lines dropped: output was not read in
// time" stands in their place. The program's name begins the server's own
// lines on a stream; in the system log the record's tag names it. Like the
// rest of the framework, it is used from the loop's one thread only.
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
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "platform/app.h"
#include "platform/device.h"
#include "platform/framework.h"
#include "platform/output_queue.h"

namespace {

using platform::config;
using platform::output_queue;

constexpr size_t queue_limit = 64 * 1024;  // bytes kept per output beyond what its descriptor holds

std::string named(std::string text) { return config.program + ": " + std::move(text); }

std::string drop_line(unsigned long long n)
{
    return std::to_string(n) + " lines dropped: output was not read in time";
}

std::string drop_notice(unsigned long long n) { return named(drop_line(n) + "\n"); }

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

// own: a non-blocking description of our own; file: a regular file, written
// as it is; polled: a pipe or terminal that could not be opened again.
enum class stream_mode { closed, own, socket, file, polled };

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
    case stream_mode::file:
        return write(fd, bytes.data(), bytes.size());
    case stream_mode::socket:
        return ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    case stream_mode::polled: {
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
    s.mode = stream_mode::file;
    if (S_ISSOCK(st.st_mode)) {
        s.mode = stream_mode::socket;
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        const std::string self = "/proc/self/fd/" + std::to_string(s.target);
        const int own = open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        s.mode = own >= 0 ? stream_mode::own : stream_mode::polled;
        if (own >= 0)
            s.fd = own;
    }
}

void stream_put(stream_sink &s, std::string text)
{
    follow_target(s);
    s.queue.put(std::move(text));
    watch_update(s);
}

// ---- The system log ----

// Severities: log levels 1..4 are error, warning, notice, information; a trace
// line is debug, or error when it reports a failure; a drop notice a warning.
enum : int {
    SEVERITY_ERROR = 3,
    SEVERITY_WARNING = 4,
    SEVERITY_NOTICE = 5,
    SEVERITY_INFO = 6,
    SEVERITY_DEBUG = 7
};

// RFC 3164 as the C library's syslog() sends it: "<PRI>Mmm dd hh:mm:ss
// TAG[PID]: MSG", facility daemon, one datagram per line.
constexpr int facility_daemon = 3 << 3;

std::string syslog_datagram(int severity, std::string_view message)
{
    char stamp[32] = "";
    const time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local))
        strftime(stamp, sizeof stamp, "%b %e %T", &local);
    return "<" + std::to_string(facility_daemon | severity) + ">" + stamp + " " + config.program + "[" +
           std::to_string(getpid()) + "]: " + std::string(message);
}

struct syslog_sink : sink {
    syslog_sink()
        : sink(
              output_queue::datagrams, [this](std::string_view b) { return send(b); },
              [](unsigned long long n) { return syslog_datagram(SEVERITY_WARNING, drop_line(n)); })
    {}
    ssize_t send(std::string_view datagram);
    bool connect_log();

    bool connected = false;
};

syslog_sink system_log;

sink *const all_sinks[] = {&out_stream, &err_stream, &system_log};

// Connects (again) to DIR/dev/log; a datagram socket never waits to connect.
bool syslog_sink::connect_log()
{
    sockaddr_un address;
    if (!platform::unix_address(dev_resolve("/dev/log"), &address))
        return false;
    connected = connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    return connected;
}

// A log daemon that was restarted has a new socket: one more connect then.
ssize_t syslog_sink::send(std::string_view datagram)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!connected && !connect_log())
            return -1;
        const ssize_t n = ::send(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0 || (errno != ECONNREFUSED && errno != ENOTCONN))
            return n;
        connected = false;
    }
    return -1;
}

int level_severity(int level)
{
    static constexpr int by_level[] = {SEVERITY_ERROR, SEVERITY_WARNING, SEVERITY_NOTICE, SEVERITY_INFO};
    if (level > LOG_INFO)
        return SEVERITY_DEBUG;
    return by_level[std::max(level, static_cast<int>(LOG_SYS_ERROR)) - 1];
}

// One datagram per line of the text; a last piece without a line end is a
// line too, as for one call of syslog().
void syslog_put(int severity, std::string_view text)
{
    while (!text.empty()) {
        const size_t end = std::min(text.find('\n'), text.size());
        if (end > 0)
            system_log.queue.put(syslog_datagram(severity, text.substr(0, end)));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    watch_update(system_log);
}

long long real_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void close_log_socket()
{
    unwatch(system_log);
    if (system_log.fd >= 0)
        close(system_log.fd);
    system_log.fd = -1;
    system_log.connected = false;
    system_log.queue.clear();
}

}  // namespace

void platform::output_trace(int where, std::string text)
{
    if (config.syslog)
        syslog_put(where & TRACE_FAULT ? SEVERITY_ERROR : SEVERITY_DEBUG, text);
    else
        stream_put(where & TRACE_OUT ? out_stream : err_stream, std::move(text));
}

void platform::output_log(int level, std::string text)
{
    if (config.syslog)
        syslog_put(level_severity(level), text);
    else
        stream_put(err_stream, named(std::move(text)));
}

void platform::output_stderr(std::string text) { stream_put(err_stream, named(std::move(text))); }

void platform::output_start()
{
    // A standard descriptor the server was started without would be the
    // number of the next file it opens (a device, a socket): its lines would
    // go there. /dev/null holds the number instead.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            open("/dev/null", O_RDWR);  // the lowest free number: fd itself
    // Opened now, so that the descriptors the server holds do not change at
    // its first line.
    output_follow();
    close_log_socket();
    if (!config.syslog)
        return;
    system_log.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Lines are counted as dropped until the log daemon's socket is there.
    if (system_log.fd < 0 || !system_log.connect_log())
        output_stderr("--syslog: " + dev_resolve("/dev/log") + ": " + std::strerror(errno) + "\n");
}

// A stream's own descriptor for a pipe or terminal it no longer writes would
// hold that open: whoever reads it would never see its end.
void platform::output_follow()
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
    close_log_socket();
}

bool app_flush_output(int timeout_ms)
{
    const int error = errno;
    const long long deadline = real_ms() + std::max(timeout_ms, 0);
    for (;;) {
        std::vector<pollfd> waiting;
        for (sink *s : all_sinks) {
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
