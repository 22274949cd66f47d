// SPDX-License-Identifier: GPL-2.0-only
// Device access under the terminal root. Three kinds of descriptor:
// simulated devices (a UNIX socket speaking the device protocol), flash
// partitions (regular files under <root>/dev/ that never grow) and plain
// files, nodes and FIFOs (the system calls as they are).
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/app.h"
#include "platform/device.h"
#include "platform/device_protocol.h"
#include "platform/framework.h"
#include "platform/test_hooks.h"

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
int retry_timer;                     // for every dropped link: due at the earliest retry_at_ms
std::unordered_set<int> partitions;  // descriptors of flash partitions
void (*trace_observer)(const dev_trace_event *event);
long long (*fault_injector)(const dev_trace_event *event);

void trace(const char *call, int fd, long long position, long long count, long long result)
{
    if (!trace_observer)
        return;
    int error = errno;
    dev_trace_event event{call, fd, position, count, result};
    trace_observer(&event);
    errno = error;
}

// The file position for the trace (-1 where there is none).
long long trace_position(int fd)
{
    if ((!trace_observer && !fault_injector) || links.contains(fd))
        return -1;
    int error = errno;
    off_t position = lseek(fd, 0, SEEK_CUR);
    errno = error;
    return position;
}

// How many of count bytes the fault injector lets through (a sync asks for 1).
size_t fault_limit(const char *call, int fd, long long position, size_t count)
{
    if (!fault_injector)
        return count;
    int error = errno;
    dev_trace_event event{call, fd, position, static_cast<long long>(count), 0};
    long long limit = fault_injector(&event);
    errno = error;
    return limit < 0 ? count : std::min(count, static_cast<size_t>(limit));
}

// ---- Simulated devices ----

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

int connect_device(const std::string &path)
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
    int fresh = connect_device(dev_resolve(link.fixed_path.c_str()));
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

// ---- Flash partitions ----

std::string real_path(const std::string &path)
{
    std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

// Where the kernel found the open file: one readlink that cannot fail on a
// path component, where realpath() asks about every one; realpath() when
// /proc is not there.
std::string real_path_of(int fd, const std::string &path)
{
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), target, sizeof target);
    if (n > 0 && static_cast<size_t>(n) < sizeof target && target[0] == '/')
        return std::string(target, static_cast<size_t>(n));
    return real_path(path);
}

// The root's dev/ directory as the kernel names it, looked up once per root.
const std::string &real_dev_dir()
{
    static std::string root, dev_dir;
    if (dev_dir.empty() || root != platform::config.root) {
        root = platform::config.root;
        dev_dir = real_path(dev_resolve("/dev"));
    }
    return dev_dir;
}

bool is_partition(int fd, const std::string &path, const struct stat &st)
{
    if (!S_ISREG(st.st_mode))
        return false;
    const std::string &dev_dir = real_dev_dir();
    return !dev_dir.empty() && real_path_of(fd, path).starts_with(dev_dir + "/");
}

// A write that never makes the partition longer.
ssize_t partition_write(int fd, const void *buf, size_t count)
{
    struct stat st;
    off_t position = lseek(fd, 0, SEEK_CUR);
    if (position < 0 || fstat(fd, &st) < 0)
        return -1;
    if (position >= st.st_size)
        return 0;
    return write(fd, buf, std::min(count, static_cast<size_t>(st.st_size - position)));
}

// What the new descriptor fd, opened with flags, is (st its fstat, or null
// when not taken yet); its number may have been used before. Only a write
// can tell a partition from a file, so a descriptor opened for reading (a
// picture, the registry on every redraw) is spared the partition test.
void note_kind(int fd, const char *fixed_path, const std::string &path, int flags, bool simulated,
               const struct stat *st)
{
    forget_link(fd);
    partitions.erase(fd);
    struct stat own;
    if (simulated)
        link_watch(links[fd] = device_link{fixed_path, fd});
    else if ((flags & O_ACCMODE) != O_RDONLY &&
             (st ? is_partition(fd, path, *st) : fstat(fd, &own) == 0 && is_partition(fd, path, own)))
        partitions.insert(fd);
}

// Whether fd, of status st, is a file of that kind; errno says why not.
bool is_of_kind(int fd, dev_file_kind kind, struct stat &st)
{
    if (fstat(fd, &st) < 0)
        return false;
    const bool device_node = S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode);
    if (S_ISREG(st.st_mode) || (kind == DEV_FILE_STORAGE && device_node))
        return true;
    errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    return false;
}

// open(2) refuses a socket with ENXIO: only then is the path looked at again.
int open_resolved(const char *fixed_path, const std::string &path, int flags)
{
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0666);
    bool simulated = false;
    if (fd < 0 && errno == ENXIO) {
        struct stat st;
        simulated = stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
        if (simulated)
            fd = connect_device(path);
        else
            errno = ENXIO;
    }
    if (fd >= 0)
        note_kind(fd, fixed_path, path, flags, simulated, nullptr);
    return fd;
}

}  // namespace

std::string dev_resolve(const char *fixed_path)
{
    if (!fixed_path || fixed_path[0] != '/')
        return {};
    const std::string &root = platform::config.root;
    return root == "/" ? std::string(fixed_path) : root + fixed_path;
}

int dev_open(const char *fixed_path, int flags)
{
    std::string path = dev_resolve(fixed_path);
    int fd = -1;
    if (path.empty())
        errno = EINVAL;
    else
        fd = open_resolved(fixed_path, path, flags);
    trace("open", fd, -1, 0, fd);
    return fd;
}

int dev_open_file(const char *fixed_path, int flags, dev_file_kind kind)
{
    std::string path = dev_resolve(fixed_path);
    int fd = -1;
    if (path.empty())
        errno = EINVAL;
    else
        fd = open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);  // a socket: ENXIO from open() itself
    struct stat st;
    if (fd >= 0 && !is_of_kind(fd, kind, st)) {
        int error = errno;
        close(fd);
        errno = error;
        fd = -1;
    }
    if (fd >= 0)
        note_kind(fd, fixed_path, path, flags, false, &st);
    trace("open", fd, -1, 0, fd);
    return fd;
}

ssize_t dev_read(int fd, void *buf, size_t count)
{
    long long position = trace_position(fd);
    ssize_t n = read(fd, buf, count);
    trace("read", fd, position, static_cast<long long>(count), n);
    return n;
}

ssize_t dev_pread(int fd, void *buf, size_t count, off_t offset)
{
    ssize_t n = pread(fd, buf, count, offset);
    trace("read", fd, links.contains(fd) ? -1 : offset, static_cast<long long>(count), n);
    return n;
}

ssize_t dev_write(int fd, const void *buf, size_t asked)
{
    long long position = trace_position(fd);
    size_t count = fault_limit("write", fd, position, asked);
    ssize_t n;
    if (count == 0 && asked > 0) {
        n = 0;
    } else if (links.contains(fd)) {
        n = device_call(fd, DEV_OP_WRITE, 0, 0, buf, std::min<size_t>(count, INT_MAX));
    } else if (partitions.contains(fd)) {
        n = partition_write(fd, buf, count);
    } else {
        n = write(fd, buf, count);
    }
    trace("write", fd, position, static_cast<long long>(asked), n);
    return n;
}

off_t dev_seek(int fd, off_t offset, int whence)
{
    long long position = trace_position(fd);
    off_t result = lseek(fd, offset, whence);
    trace("seek", fd, position, offset, result);
    return result;
}

int dev_close(int fd)
{
    forget_link(fd);
    partitions.erase(fd);
    int result = close(fd);
    trace("close", fd, -1, 0, result);
    return result;
}

int dev_ioctl(int fd, unsigned long request, void *arg, size_t arg_len)
{
    int result = links.contains(fd)
                     ? static_cast<int>(device_call(fd, DEV_OP_IOCTL_PTR, request, 0, arg, arg_len))
                     : ioctl(fd, request, arg);
    trace("ioctl", fd, -1, static_cast<long long>(request), result);
    return result;
}

int dev_ioctl_int(int fd, unsigned long request, int value)
{
    int result = links.contains(fd)
                     ? static_cast<int>(device_call(fd, DEV_OP_IOCTL_INT, request, value, nullptr, 0))
                     : ioctl(fd, request, static_cast<unsigned long>(value));
    trace("ioctl", fd, -1, static_cast<long long>(request), result);
    return result;
}

void dev_sync(void)
{
    if (fault_limit("sync", -1, -1, 1) > 0)
        sync();
    trace("sync", -1, -1, 0, 0);
}

long long dev_size(int fd)
{
    struct stat st;
    uint64_t bytes = 0;
    long long size = -1;
    if (!links.contains(fd) && fstat(fd, &st) == 0) {
        if (S_ISREG(st.st_mode))
            size = st.st_size;
        else if (S_ISBLK(st.st_mode) && ioctl(fd, BLKGETSIZE64, &bytes) == 0 && bytes <= LLONG_MAX)
            size = static_cast<long long>(bytes);
    }
    trace("size", fd, -1, 0, size);
    return size;
}

bool dev_is_channel(int fd)
{
    struct stat st;
    return links.contains(fd) || (fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)));
}

void dev_on_reconnect(int fd, void (*callback)(int fd))
{
    if (auto it = links.find(fd); it != links.end())
        it->second.on_reconnect = callback;
}

void platform::devices_forget() { retry_timer = 0; }

bool dev_has_input(int fd)
{
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, 0);
    trace("poll", fd, -1, 0, ready);
    return ready > 0 && (p.revents & POLLIN);
}

mode_t dev_file_type(int fd)
{
    struct stat st;
    const mode_t type = fstat(fd, &st) == 0 ? st.st_mode & S_IFMT : 0;
    trace("type", fd, -1, 0, type);
    return type;
}

const char *dev_file_type_name(mode_t type)
{
    switch (type) {
    case S_IFIFO:
        return "a FIFO";
    case S_IFCHR:
        return "a character device";
    case S_IFDIR:
        return "a directory";
    case S_IFBLK:
        return "a block device";
    case S_IFREG:
        return "a regular file";
    case S_IFSOCK:
        return "a socket";
    default:
        return "of no known type";
    }
}

void dev_set_trace(void (*observer)(const dev_trace_event *event)) { trace_observer = observer; }

void dev_set_fault(long long (*fault)(const dev_trace_event *event)) { fault_injector = fault; }
