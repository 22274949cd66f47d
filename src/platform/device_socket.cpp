// SPDX-License-Identifier: GPL-2.0-only
// Simulated devices: a UNIX stream socket at the device's path, connected at
// open. Every write and ioctl is one request of the device protocol answered
// by one reply within DEV_REPLY_TIMEOUT_MS; the calls of dev_calls are sent
// together and their replies read after them. A fault of the connection drops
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
#include <sys/time.h>
#include <sys/uio.h>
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

// The most requests sent before their replies are read; a longer list of
// calls goes in batches of this many.
constexpr size_t batch_max = 8;
// The longest a recv on a link waits by itself (its SO_RCVTIMEO): well short
// of the deadline, so that a recv begun with more than this left of it ends
// before it.
constexpr long long blocking_recv_ms = DEV_REPLY_TIMEOUT_MS - 100;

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

// Drops the first sent bytes from the message's vector.
void skip_sent(msghdr &msg, size_t sent)
{
    while (sent > 0 && sent >= msg.msg_iov->iov_len) {
        sent -= msg.msg_iov->iov_len;
        ++msg.msg_iov;
        --msg.msg_iovlen;
    }
    if (sent > 0) {
        msg.msg_iov->iov_base = static_cast<char *>(msg.msg_iov->iov_base) + sent;
        msg.msg_iov->iov_len -= sent;
    }
}

// Hands the whole message to the socket, waiting for room until the deadline.
link_fault send_all(int fd, msghdr &msg, long long deadline_ns)
{
    while (msg.msg_iovlen > 0) {
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            skip_sent(msg, static_cast<size_t>(n));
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

// Reads some of length bytes that are due by the deadline: the count read, 0
// at the end of the connection, or -1 with errno (ETIMEDOUT once the deadline
// has passed). While more of the deadline is left than a recv waits by itself
// (SO_RCVTIMEO), the recv waits, without a poll before it; the rest of the
// deadline is waited for with poll, so that no wait passes it.
ssize_t recv_due(int fd, void *data, size_t length, long long deadline_ns)
{
    for (;;) {
        const long long left_ns = deadline_ns - platform::monotonic_ns();
        const bool blocking = left_ns >= blocking_recv_ms * 1000000;
        if (left_ns <= 0 || (!blocking && !wait_ready(fd, POLLIN, deadline_ns))) {
            errno = ETIMEDOUT;
            return -1;
        }
        ssize_t n = recv(fd, data, length, blocking ? 0 : MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return n;
    }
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

// The request's header; a write sends at most INT_MAX bytes, as write(2) does.
dev_request_header header_of(const dev_call &call)
{
    switch (call.kind) {
    case DEV_CALL_IOCTL:
        return {DEV_OP_IOCTL_PTR, static_cast<unsigned>(call.request), 0, static_cast<unsigned>(call.length)};
    case DEV_CALL_IOCTL_INT:
        return {DEV_OP_IOCTL_INT, static_cast<unsigned>(call.request), call.value, 0};
    case DEV_CALL_WRITE:
        break;
    }
    return {DEV_OP_WRITE, 0, 0, static_cast<unsigned>(std::min<size_t>(call.length, INT_MAX))};
}

// A reply no request can have: a result below -1, or a write that took more
// than it was sent.
bool malformed(const dev_request_header &request, const dev_reply &reply)
{
    return reply.result < -1 ||
           (request.op == DEV_OP_WRITE && static_cast<long long>(reply.result) > request.length);
}

// How far the replies of a batch got: the first request without a whole, good
// reply (count when all have one), and why.
struct replies_read {
    size_t answered;
    link_fault fault;
};

// Reads the replies of count requests in order, as much as has come at each
// read. After a fault of the send (sent), count being the requests sent whole,
// it waits for nothing: it takes what the device answered before it stopped,
// and the request after them fails with that fault.
replies_read read_replies(int fd, const dev_request_header *requests, dev_reply *replies, size_t count,
                          long long deadline_ns, link_fault sent)
{
    char *bytes = reinterpret_cast<char *>(replies);
    const size_t want = count * sizeof *replies;
    size_t got = 0;
    size_t whole = 0;
    for (;;) {
        for (; whole < got / sizeof *replies; ++whole)
            if (malformed(requests[whole], replies[whole]))
                return {whole, link_fault::malformed};
        if (got == want)
            return {count, sent};
        ssize_t n = sent == link_fault::none ? recv_due(fd, bytes + got, want - got, deadline_ns)
                                             : recv(fd, bytes + got, want - got, MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        link_fault fault = link_fault::closed;
        if (n < 0 && errno == ETIMEDOUT)
            fault = link_fault::timeout;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            fault = sent;
        return {whole, got > whole * sizeof *replies ? link_fault::short_reply : fault};
    }
}

// At most batch_max requests: sent together, in one sendmsg while the socket
// has room, then their replies read, all within one deadline. A fault of the
// connection is EIO for the request it concerns and those after it, and drops
// the connection.
void exchange(device_link &link, dev_call *calls, size_t count)
{
    size_t answered = 0;
    link_fault fault = link_fault::none;
    dev_reply replies[batch_max];
    if (link.connected) {
        dev_request_header requests[batch_max];
        iovec parts[2 * batch_max];
        size_t ends[batch_max];  // of each request: its parts end before this one
        msghdr msg{};
        msg.msg_iov = parts;
        for (size_t i = 0; i < count; ++i) {
            requests[i] = header_of(calls[i]);
            parts[msg.msg_iovlen++] = {&requests[i], sizeof requests[i]};
            if (requests[i].length > 0)
                parts[msg.msg_iovlen++] = {calls[i].data, requests[i].length};
            ends[i] = msg.msg_iovlen;
        }
        const long long deadline_ns = platform::monotonic_ns() + DEV_REPLY_TIMEOUT_MS * 1000000LL;
        const link_fault sent = send_all(link.fd, msg, deadline_ns);
        size_t sent_whole = 0;
        while (sent_whole < count && ends[sent_whole] <= static_cast<size_t>(msg.msg_iov - parts))
            ++sent_whole;
        const replies_read read = read_replies(link.fd, requests, replies, sent_whole, deadline_ns, sent);
        answered = read.answered;
        fault = read.fault;
    }
    for (size_t i = 0; i < answered; ++i) {
        calls[i].result = replies[i].result;
        calls[i].error = replies[i].result != -1 ? 0 : replies[i].error > 0 ? replies[i].error : EIO;
    }
    if (answered > 0)
        link.failures = 0;
    if (fault != link_fault::none)
        link_drop(link, fault);
    for (size_t i = answered; i < count; ++i) {
        calls[i].result = -1;
        calls[i].error = EIO;
    }
}

// The calls in batches of at most batch_max; a pointer argument too long for
// the protocol fails with EINVAL without being sent.
void socket_calls(int fd, dev_call *calls, size_t count)
{
    device_link &link = links.at(fd);
    while (count > 0) {
        size_t batch = 0;
        while (batch < std::min(count, batch_max) &&
               (calls[batch].kind != DEV_CALL_IOCTL || calls[batch].length <= UINT32_MAX))
            ++batch;
        if (batch == 0) {
            calls[0].result = -1;
            calls[0].error = EINVAL;
            batch = 1;
        } else {
            exchange(link, calls, batch);
        }
        calls += batch;
        count -= batch;
    }
}

// One call as a batch of its own; errno set as the call sets it.
long long socket_call(int fd, dev_call call)
{
    socket_calls(fd, &call, 1);
    if (call.result == -1)
        errno = call.error;
    return call.result;
}

ssize_t socket_write(int fd, const void *buf, size_t count)
{
    // The bytes of a write are only read.
    return socket_call(fd, {DEV_CALL_WRITE, 0, const_cast<void *>(buf), count, 0, 0, 0});
}

int socket_ioctl(int fd, unsigned long request, void *arg, size_t arg_len)
{
    return static_cast<int>(socket_call(fd, {DEV_CALL_IOCTL, request, arg, arg_len, 0, 0, 0}));
}

int socket_ioctl_int(int fd, unsigned long request, int value)
{
    return static_cast<int>(socket_call(fd, {DEV_CALL_IOCTL_INT, request, nullptr, 0, value, 0, 0}));
}

}  // namespace

const platform::dev_ops platform::socket_ops = {socket_write, socket_ioctl, socket_ioctl_int, forget_link,
                                                socket_calls};

int platform::socket_connect(const std::string &path)
{
    sockaddr_un address;
    if (!platform::unix_address(path, &address))
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const timeval recv_wait{0, blocking_recv_ms * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &recv_wait, sizeof recv_wait) < 0 ||
        connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) < 0) {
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
