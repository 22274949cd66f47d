// SPDX-License-Identifier: MIT
// The monitor's lines and its two sources: datagrams on a bound tap socket,
// or GET /api/tap?since=N polled from uisim, each record once. Its end comes
// on uiclient::clock, so under a scenario it follows the virtual clock.
#include "monitor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "text_escapes.h"
#include "uiclient_clock.h"
#include "uiclient_wire.h"

namespace uitools {
namespace {

using clock_type = uiclient::clock;
constexpr auto kPollInterval = std::chrono::milliseconds(100);  // between two requests to uisim
// The most of one answer read from uisim. It keeps its last 4,096 tap records
// and answers with all of them at first: some hundred bytes each as a rule,
// so this leaves 16 KiB a record, and a peer that sends without end costs no
// more than this.
constexpr size_t kMaxAnswer = size_t{64} << 20;

std::string text_of(const json_value &record, const char *name)
{
    const json_value *v = record.find(name);
    return v && v->kind == json_value::type::string ? v->string : std::string();
}

double number_of(const json_value &record, const char *name, double absent)
{
    const json_value *v = record.find(name);
    return v && v->kind == json_value::type::number ? v->number : absent;
}

bool flag_of(const json_value &record, const char *name)
{
    const json_value *v = record.find(name);
    return v && v->kind == json_value::type::boolean && v->boolean;
}

std::string quoted(const std::string &bytes) { return "\"" + printable(bytes) + "\""; }

std::string number_text(double n) { return std::to_string(std::llround(n)); }

// A request's payload as its command reads it (docs/tap.md).
std::string request_payload(const json_value &record)
{
    if (const json_value *lines = record.find("lines"); lines && lines->kind == json_value::type::array) {
        std::string out;
        for (const json_value &line : lines->array)
            out += (out.empty() ? "" : " | ") + printable(line.string);
        return out;
    }
    if (const json_value *icon = record.find("icon")) {
        std::string out =
            "icon " + (icon->kind == json_value::type::string ? icon->string : number_text(icon->number));
        if (record.find("state"))
            out += " " + text_of(record, "state");
        if (record.find("level"))
            out += " level " + number_text(number_of(record, "level", 0));
        return out;
    }
    if (const json_value *power = record.find("power"))
        return "power " + (power->kind == json_value::type::string ? power->string : std::string("(none)"));
    return quoted(text_of(record, "text"));
}

bool is_record(const json_value &v) { return v.kind == json_value::type::object && v.find("kind"); }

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

// A socket connected to address: -1 with errno on a failure, -2 when the end came first.
int connect_by(const sockaddr_in &address, clock_type::time_point end)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
        return fd;
    int error = errno;
    const int ready = error == EINPROGRESS ? wait_for(fd, POLLOUT, end) : -1;
    if (ready > 0) {
        socklen_t size = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
            error = errno;
        if (error == 0)
            return fd;
    } else if (ready < 0 && error == EINPROGRESS) {
        error = errno;
    }
    close(fd);
    errno = error;
    return ready == 0 ? -2 : -1;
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
    // uisim serves only requests that name it in Host.
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: " + where + "\r\nConnection: close\r\n\r\n";
    std::string reply;
    bool sent =
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    int ready = 1;
    char buf[65536];
    while (sent && reply.size() <= kMaxAnswer && (ready = wait_for(fd, POLLIN, end)) > 0) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            break;
        if (n > 0)
            reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (ready == 0)
        return false;
    if (reply.size() > kMaxAnswer) {
        error = "uisim at " + where + " answered with more than " + std::to_string(kMaxAnswer >> 20) + " MiB";
        return false;
    }
    const size_t head_end = reply.find("\r\n\r\n");
    if (!sent || head_end == std::string::npos || reply.compare(0, 9, "HTTP/1.1 ") != 0) {
        error = "uisim at " + where + " gave no answer";
        return false;
    }
    if (reply.compare(9, 3, "200") != 0) {
        error =
            "uisim answered " + reply.substr(9, reply.find("\r\n") - 9) + ": " + reply.substr(head_end + 4);
        return false;
    }
    body = reply.substr(head_end + 4);
    return true;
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
    void print(const json_value &record)
    {
        // A write record tells only that a packet left the queue, which the
        // lines do not show.
        if (text_of(record, "kind") == "write")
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
        if (!http_get(host, port, "/api/tap?since=" + number_text(since), out.end, body, error))
            return error.empty() ? out.result() : fail(error);
        const std::optional<json_value> records = read_json(body);
        if (!records || records->kind != json_value::type::array)
            return fail("uisim's /api/tap did not answer with records");
        for (const json_value &record : records->array) {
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
        if (const auto record = read_json(std::string_view(datagram.data(), static_cast<size_t>(n)));
            record && is_record(*record))
            out.print(*record);
    }
    close(fd);
    unlink(options.tap.c_str());
    return out.result();
}

}  // namespace

std::string monitor_line(const json_value &record)
{
    const std::string kind = text_of(record, "kind");
    char head[64];
    std::snprintf(head, sizeof head, "%10.3f #%s %c%c %-7s ", number_of(record, "t", 0) / 1000,
                  number_text(number_of(record, "conn", 0)).c_str(), flag_of(record, "focus") ? 'F' : '-',
                  flag_of(record, "primary") ? 'P' : '-', kind.c_str());
    std::string line = head;
    if (kind == "open" || kind == "close")
        line += printable(text_of(record, "program")) + " (pid " + number_text(number_of(record, "pid", -1)) +
                ")";
    else if (kind == "packet")
        line += text_of(record, "type") + " " + quoted(text_of(record, "text"));
    else
        line += text_of(record, "cmd") + " " + request_payload(record);
    if (const double dropped = number_of(record, "dropped", 0); dropped > 0)
        line += " (" + number_text(dropped) + " records lost before)";
    return line;
}

int run_monitor(const monitor_options &options)
{
    return options.tap.empty() ? monitor_http(options) : monitor_tap(options);
}

}  // namespace uitools
