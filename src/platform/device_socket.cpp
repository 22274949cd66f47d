// SPDX-License-Identifier: GPL-2.0-only
// Simulated devices: a UNIX stream socket at the device's path, connected at
// open. Every write and ioctl is one request of the device protocol answered
// by one reply within DEV_REPLY_TIMEOUT_MS; a fault of the connection drops
// it, and the retry timer connects again onto the same descriptor number
// after a back-off on the framework clock. Between calls the loop watches
// each connection, which has nothing to say unasked.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "platform/app.h"
#include "platform/device.h"
#include "platform/device_ops.h"
#include "platform/device_protocol.h"
#include "platform/framework.h"

namespace {

constexpr char log_module[] = "device";

// A simulated device's connection. Once dropped it is made again, onto the
// same descriptor number, by the retry timer at retry_at_ms.
struct device_link {
    std::string fixed_path;  // as the caller named it, for the messages
    int fd;
    bool connected = true;
    int failures = 0;  // faults in a row since the last answered request (while the wait grows)
    long long retry_at_ms = 0;
    void (*on_reconnect)(int fd) = nullptr;
};

// Descriptors of simulated devices; a link's watch holds its address, which
// no insertion moves.
std::unordered_map<int, device_link> links;
int retry_timer;  // for every dropped link: due at the earliest retry_at_ms

enum class link_fault { none, timeout, closed, short_reply, malformed, unasked };

const char *fault_text(link_fault fault)
{
    static const std::string timeout = "no reply within " + std::to_string(DEV_REPLY_TIMEOUT_MS) + " ms";
    switch (fault) {
    case link_fault::timeout:
        return timeout.c_str();
    case link_fault::closed:
        return "the device closed the connection";
    case link_fault::short_reply:
        return "short reply";
    case link_fault::malformed:
        return "malformed reply";
    case link_fault::unasked:
        return "bytes sent without a request";
    case link_fault::none:
        break;
    }
    return "";
}

// Waits until fd is ready for events; false once the deadline (monotonic ns) has passed.
bool wait_ready(int fd, short events, long long deadline_ns)
{
    for (;;) {
        long long left_ns = deadline_ns - platform::monotonic_ns();
        if (left_ns <= 0)
            return false;
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, static_cast<int>((left_ns + 999999) / 1000000));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

link_fault send_all(int fd, const void *data, size_t length, long long deadline_ns)
{
    const char *p = static_cast<const char *>(data);
    while (length > 0) {
        ssize_t n = send(fd, p, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            length -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_ready(fd, POLLOUT, deadline_ns))
                return link_fault::timeout;
        } else {
            return link_fault::closed;
        }
    }
    return link_fault::none;
}

// Waits for the reply before each read: the device answers after it has
// carried out the request, so reading at once would mostly find nothing.
link_fault recv_all(int fd, void *data, size_t length, long long deadline_ns)
{
    char *p = static_cast<char *>(data);
    size_t got = 0;
    while (got < length) {
        if (!wait_ready(fd, POLLIN, deadline_ns))
            return got > 0 ? link_fault::short_reply : link_fault::timeout;
        ssize_t n = recv(fd, p + got, length - got, MSG_DONTWAIT);
        if (n > 0)
            got += static_cast<size_t>(n);
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return got > 0 ? link_fault::short_reply : link_fault::closed;
    }
    return link_fault::none;
}

void retry_due(void *);
void link_hung_up(void *context, int events);

// Due at the earliest try of a dropped link; stopped when there is none.
void retry_schedule()
{
    long long next_ms = LLONG_MAX;
    for (const auto &[fd, link] : links)
        if (!link.connected)
            next_ms = std::min(next_ms, link.retry_at_ms);
    if (next_ms == LLONG_MAX) {
        stop_timer(retry_timer);
        return;
    }
    if (!retry_timer)
        retry_timer = create_timer(DEV_RETRY_FIRST_MS, nullptr, retry_due);
    platform::timer_start_once_in(retry_timer, std::max(0LL, next_ms - app_now_ms()));
}

// Counts a connection fault and sets when the next try is made.
int link_back_off(device_link &link)
{
    const int wait_ms = std::min<int>(DEV_RETRY_FIRST_MS << link.failures, DEV_RETRY_MAX_MS);
    if (wait_ms < DEV_RETRY_MAX_MS)
        ++link.failures;  // the next wait is twice as long, up to the longest
    link.retry_at_ms = app_now_ms() + wait_ms;
    retry_schedule();
    return wait_ms;
}

// The peer sees the end of the connection; the descriptor number stays the
// caller's until the connection is made again.
void link_drop(device_link &link, link_fault fault)
{
    unregister_sock(link.fd, &link, link_hung_up);
    shutdown(link.fd, SHUT_RDWR);
    link.connected = false;
    int wait_ms = link_back_off(link);
    UI_LOG(LOG_FAILED, "FAILED: %s: %s: connection dropped, next try in %d ms", link.fixed_path.c_str(),
           fault_text(fault), wait_ms);
}

// Between requests a device has nothing to say: a connection that turns
// readable has been closed by the device (restarted, or dropping its
// clients) or carries bytes no request asked for. Either way it is dropped
// at once, so that a device that goes away while nothing is drawn is tried
// again, and a watch of a dead connection cannot spin.
void link_hung_up(void *context, int)
{
    device_link &link = *static_cast<device_link *>(context);
    char byte;
    ssize_t n = recv(link.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    link_drop(link, n > 0 ? link_fault::unasked : link_fault::closed);
}

void link_watch(device_link &link) { register_sock(link.fd, APP_READABLE, &link, link_hung_up); }

// Makes the connection again onto the link's descriptor; a failed try is
// silent and doubles the wait.
bool link_ready(device_link &link)
{
    int fresh = platform::socket_connect(dev_resolve(link.fixed_path.c_str()));
    bool moved = fresh >= 0 && dup3(fresh, link.fd, O_CLOEXEC) == link.fd;
    if (fresh >= 0)
        close(fresh);
    if (!moved) {
        link_back_off(link);
        return false;
    }
    link.connected = true;
    link_watch(link);
    UI_LOG(LOG_INFO, "%s: connected again", link.fixed_path.c_str());
    return true;
}

// The retry timer: every dropped link whose wait has passed is tried, and
// the owner of one connected again is told, outside any device call.
void retry_due(void *)
{
    std::vector<int> due;
    for (const auto &[fd, link] : links)
        if (!link.connected && link.retry_at_ms <= app_now_ms())
            due.push_back(fd);
    for (int fd : due) {
        auto it = links.find(fd);  // a callback before may have closed it
        if (it != links.end() && !it->second.connected && link_ready(it->second) && it->second.on_reconnect)
            it->second.on_reconnect(fd);
    }
    retry_schedule();
}

void forget_link(int fd)
{
    auto it = links.find(fd);
    if (it == links.end())
        return;
    unregister_sock(fd, &it->second, link_hung_up);
    links.erase(it);
    retry_schedule();
}

// One request and its reply, within DEV_REPLY_TIMEOUT_MS. Any fault of the
// connection is EIO and drops it.
long long device_call(int fd, unsigned op, unsigned long request, int value, const void *payload,
                      size_t length)
{
    if (length > UINT32_MAX) {
        errno = EINVAL;
        return -1;
    }
    device_link &link = links.at(fd);
    if (!link.connected) {
        errno = EIO;
        return -1;
    }
    dev_request_header header{op, static_cast<unsigned>(request), value, static_cast<unsigned>(length)};
    dev_reply reply{};
    const long long deadline_ns = platform::monotonic_ns() + DEV_REPLY_TIMEOUT_MS * 1000000LL;
    link_fault fault = send_all(fd, &header, sizeof header, deadline_ns);
    if (fault == link_fault::none)
        fault = send_all(fd, payload, length, deadline_ns);
    if (fault == link_fault::none)
        fault = recv_all(fd, &reply, sizeof reply, deadline_ns);
    // A write takes at most what was sent.
    if (fault == link_fault::none &&
        (reply.result < -1 ||
         (op == DEV_OP_WRITE && static_cast<long long>(reply.result) > static_cast<long long>(length))))
        fault = link_fault::malformed;
    if (fault != link_fault::none) {
        link_drop(link, fault);
        errno = EIO;
        return -1;
    }
    link.failures = 0;
    if (reply.result == -1)
        errno = reply.error > 0 ? reply.error : EIO;
    return reply.result;
}

ssize_t socket_write(int fd, const void *buf, size_t count)
{
    return device_call(fd, DEV_OP_WRITE, 0, 0, buf, std::min<size_t>(count, INT_MAX));
}

int socket_ioctl(int fd, unsigned long request, void *arg, size_t arg_len)
{
    return static_cast<int>(device_call(fd, DEV_OP_IOCTL_PTR, request, 0, arg, arg_len));
}

int socket_ioctl_int(int fd, unsigned long request, int value)
{
    return static_cast<int>(device_call(fd, DEV_OP_IOCTL_INT, request, value, nullptr, 0));
}

}  // namespace

const platform::dev_ops platform::socket_ops = {socket_write, socket_ioctl, socket_ioctl_int, forget_link};

int platform::socket_connect(const std::string &path)
{
    sockaddr_un address;
    if (!platform::unix_address(path, &address))
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) < 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

void platform::socket_track(int fd, const char *fixed_path)
{
    link_watch(links[fd] = device_link{fixed_path, fd});
}

void platform::socket_on_reconnect(int fd, void (*callback)(int fd))
{
    if (auto it = links.find(fd); it != links.end())
        it->second.on_reconnect = callback;
}

void platform::socket_forget() { retry_timer = 0; }
