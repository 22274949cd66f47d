// SPDX-License-Identifier: MIT
// uictl monitor's two sources: datagrams on a bound tap socket, or GET
// /api/tap?since=N polled from uisim with cpp-httplib, each record once. Its
// end comes on uiclient::clock, so under a scenario it follows the virtual
// clock: the connect waits on that clock, and a GET runs in a thread of its
// own while this one waits for it there, and stops it when the end comes
// first. Only the main thread waits in the library's waits, which tell a
// scenario's runner when the monitor is idle.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "monitor.h"
#include "uiclient_clock.h"
#include "uiclient_wire.h"

namespace uitools {
namespace {

using nlohmann::json;
using clock_type = uiclient::clock;
constexpr auto kPollInterval = std::chrono::milliseconds(100);  // between two requests to uisim
// The most of one answer read from uisim. It keeps its last 4,096 tap records
// and answers with all of them at first: some hundred bytes each as a rule,
// so this leaves 16 KiB a record, and a peer that sends without end costs no
// more than this.
constexpr size_t kMaxAnswer = size_t{64} << 20;
// httplib's own limit on each wait of a read or a write. The monitor's end
// (--timeout, on uiclient::clock) stops a GET; this is only how long uisim
// may keep silent without one.
constexpr auto kNoLimit = std::chrono::hours(24);

bool is_record(const json &v) { return v.is_object() && v.contains("kind"); }

// Waits for events on fd until end: 1 when they came, 0 at the end, -1 on a failure.
int wait_for(int fd, short events, clock_type::time_point end)
{
    for (;;) {
        pollfd p{fd, events, 0};
        const int rc = uiclient::poll_until(&p, 1, end);
        if (rc >= 0 || errno != EINTR)
            return rc < 0 ? -1 : rc;
    }
}

// A blocking socket connected to address by end: -1 with errno on a
// failure, -2 when the end came first.
int connect_by(const sockaddr_in &address, clock_type::time_point end)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return fd;
    int error = 0;
    int ready = 1;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        error = errno;
        ready = error == EINPROGRESS ? wait_for(fd, POLLOUT, end) : -1;
        if (ready > 0) {
            socklen_t size = sizeof error;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                error = errno;
        } else if (ready < 0 && error == EINPROGRESS) {
            error = errno;
        }
    }
    if (ready > 0 && error == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0)
        return fd;
    error = error ? error : errno;
    close(fd);
    errno = error;
    return ready == 0 ? -2 : -1;
}

// httplib's client on a socket connected above, whose connect waits on
// uiclient::clock as the rest of the monitor's waits do.
class api_client : public httplib::ClientImpl {
public:
    api_client(const std::string &host, int port, int fd) : ClientImpl(host, port), fd_(fd)
    {
        set_read_timeout(kNoLimit);
        set_write_timeout(kNoLimit);
    }
    ~api_client() override
    {
        if (fd_ >= 0)
            close(fd_);
    }

protected:
    // Hands over the socket, once.
    bool create_and_connect_socket(Socket &socket, httplib::Error &error) override
    {
        socket.sock = fd_ >= 0 ? fd_ : INVALID_SOCKET;
        fd_ = -1;
        if (socket.sock == INVALID_SOCKET)
            error = httplib::Error::Connection;
        return socket.sock != INVALID_SOCKET;
    }

private:
    int fd_;
};

struct answer {
    httplib::Result result{nullptr, httplib::Error::Unknown};
    std::string body;       // up to kMaxAnswer bytes
    bool too_long = false;  // the body went on past them
};

// client's GET of path in a thread of its own, which this one waits for on
// uiclient::clock: 1 when it is done, 0 when the end came first, -1 with
// errno when it cannot be waited for (the GET is stopped in both cases).
int get_until(api_client &client, const std::string &path, const httplib::Headers &headers,
              clock_type::time_point end, answer &out)
{
    const int done = eventfd(0, EFD_CLOEXEC);
    if (done < 0)
        return -1;
    std::thread get([&] {
        out.result = client.Get(path, headers, [&out](const char *data, size_t length) {
            out.too_long = out.body.size() + length > kMaxAnswer;
            if (!out.too_long)
                out.body.append(data, length);
            return !out.too_long;
        });
        eventfd_write(done, 1);
    });
    const int ready = wait_for(done, POLLIN, end);
    const int wait_error = errno;
    if (ready <= 0)
        client.stop();
    get.join();
    close(done);
    errno = wait_error;
    return ready;
}

// The answer to one GET of uisim's API, read by end: false with `error` set
// when there is none (left empty when the end came first).
bool http_get(const std::string &host, int port, const std::string &path, clock_type::time_point end,
              std::string &body, std::string &error)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &address.sin_addr) != 1) {
        error = "--http takes an IPv4 address (or localhost) and a port, not " + host;
        return false;
    }
    const std::string where = host + ":" + std::to_string(port);
    const int fd = connect_by(address, end);
    if (fd < 0) {
        if (fd == -1)
            error = "cannot reach uisim at " + where + ": " + std::strerror(errno);
        return false;
    }
    api_client client(host, port, fd);
    answer got;
    // uisim serves only requests that name it in Host.
    const int ready = get_until(client, path, {{"Host", where}}, end, got);
    if (ready < 0)
        error = std::string("cannot wait for uisim: ") + std::strerror(errno);
    else if (ready == 0)
        return false;
    else if (got.too_long)
        error = "uisim at " + where + " answered with more than " + std::to_string(kMaxAnswer >> 20) + " MiB";
    else if (!got.result)
        error = "uisim at " + where + " gave no answer";
    else if (got.result->status != 200)
        error = "uisim answered " + std::to_string(got.result->status) +
                (got.result->reason.empty() ? "" : " " + got.result->reason) + ": " + got.body;
    else
        body = std::move(got.body);
    return error.empty();
}

struct counter {
    const monitor_options &options;
    long printed = 0;
    clock_type::time_point end = options.timeout_ms < 0
                                     ? clock_type::time_point::max()
                                     : clock_type::now() + std::chrono::milliseconds(options.timeout_ms);
    bool done() const { return options.count >= 0 && printed >= options.count; }
    bool timed_out() const { return clock_type::now() >= end; }
    // Real time until the next request to uisim, but not past the end.
    void pause() const
    {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - clock_type::now());
        std::this_thread::sleep_for(std::clamp(left, std::chrono::milliseconds(0), kPollInterval));
    }
    void print(const json &record)
    {
        // A write record tells only that a packet left the queue, which the
        // lines do not show.
        if (record.at("kind") == "write")
            return;
        std::printf("%s\n", monitor_line(record).c_str());
        std::fflush(stdout);
        ++printed;
    }
    int result() const
    {
        if (options.count < 0 || done())
            return 0;
        std::fprintf(stderr, "uictl: timed out waiting for records\n");
        return 1;
    }
};

int fail(const std::string &message)
{
    std::fprintf(stderr, "uictl: %s\n", message.c_str());
    return 1;
}

int monitor_http(const monitor_options &options)
{
    const size_t colon = options.http.rfind(':');
    const std::string host = options.http.substr(0, colon);
    const int port = colon == std::string::npos ? 0 : std::atoi(options.http.c_str() + colon + 1);
    if (port <= 0 || port > 65535)
        return fail("--http takes HOST:PORT, not " + options.http);
    counter out{options};
    double since = 0;  // the highest sequence number printed
    while (!out.done() && !out.timed_out()) {
        std::string body, error;
        if (!http_get(host, port, "/api/tap?since=" + std::to_string(std::llround(since)), out.end, body,
                      error))
            return error.empty() ? out.result() : fail(error);
        const json records = json::parse(body, nullptr, false);
        if (!records.is_array())
            return fail("uisim's /api/tap did not answer with records");
        for (const json &record : records) {
            // A record sent again, with a number already printed, is not printed again.
            const double seq = number_of(record, "seq", -1);
            if (!is_record(record) || out.done() || (seq >= 0 && seq <= since))
                continue;
            since = std::max(since, seq);
            out.print(record);
        }
        if (!out.done())
            out.pause();
    }
    return out.result();
}

int monitor_tap(const monitor_options &options)
{
    sockaddr_un address;
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    unlink(options.tap.c_str());
    if (fd < 0 || !uiclient::unix_address(options.tap, address) ||
        bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        const std::string reason = std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return fail("cannot bind the tap at " + options.tap + ": " + reason);
    }
    counter out{options};
    std::string datagram(1 << 17, '\0');
    while (!out.done() && !out.timed_out()) {
        if (wait_for(fd, POLLIN, out.end) <= 0)
            continue;
        const ssize_t n = recv(fd, datagram.data(), datagram.size(), 0);
        if (n <= 0)
            continue;
        if (const json record = json::parse(datagram.begin(), datagram.begin() + n, nullptr, false);
            is_record(record))
            out.print(record);
    }
    close(fd);
    unlink(options.tap.c_str());
    return out.result();
}

}  // namespace

int run_monitor(const monitor_options &options)
{
    return options.tap.empty() ? monitor_http(options) : monitor_tap(options);
}

}  // namespace uitools
