// SPDX-License-Identifier: GPL-2.0-only
// Device access under the terminal root. Three kinds of descriptor:
// simulated devices (a UNIX socket speaking the device protocol), flash
// partitions (regular files under <root>/dev/ that never grow) and plain
// files, nodes and FIFOs (the system calls as they are).
#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "platform/device.h"
#include "platform/framework.h"

static_assert(std::endian::native == std::endian::little, "the device protocol is little-endian");

namespace {

enum class dev_kind { socket, partition };

std::unordered_map<int, dev_kind> kinds;  // descriptors that are not plain
void (*trace_observer)(const dev_trace_event *event);
long long (*fault_injector)(const dev_trace_event *event);

bool has_kind(int fd, dev_kind kind)
{
    auto it = kinds.find(fd);
    return it != kinds.end() && it->second == kind;
}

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
    if ((!trace_observer && !fault_injector) || has_kind(fd, dev_kind::socket))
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

bool send_all(int fd, const void *data, size_t length)
{
    const char *p = static_cast<const char *>(data);
    while (length > 0) {
        ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool recv_all(int fd, void *data, size_t length)
{
    char *p = static_cast<char *>(data);
    while (length > 0) {
        ssize_t n = recv(fd, p, length, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// One request and its reply. A broken connection is EIO.
long long device_call(int fd, unsigned op, unsigned long request, int value, const void *payload,
                      size_t length)
{
    if (length > UINT32_MAX) {
        errno = EINVAL;
        return -1;
    }
    dev_request_header header{op, static_cast<unsigned>(request), value, static_cast<unsigned>(length)};
    dev_reply reply{};
    if (!send_all(fd, &header, sizeof header) || !send_all(fd, payload, length) ||
        !recv_all(fd, &reply, sizeof reply) || reply.result < -1) {
        errno = EIO;
        return -1;
    }
    if (reply.result == -1)
        errno = reply.error > 0 ? reply.error : EIO;
    return reply.result;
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

// ---- Flash partitions ----

std::string real_path(const std::string &path)
{
    std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}

bool is_partition(int fd, const std::string &path)
{
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode))
        return false;
    std::string dev_dir = real_path(dev_resolve("/dev"));
    std::string file = real_path(path);
    return !dev_dir.empty() && file.starts_with(dev_dir + "/");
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

int open_resolved(const std::string &path, int flags)
{
    struct stat st;
    bool simulated = stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    int fd = simulated ? connect_device(path) : open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    kinds.erase(fd);
    if (simulated)
        kinds[fd] = dev_kind::socket;
    else if (is_partition(fd, path))
        kinds[fd] = dev_kind::partition;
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
        fd = open_resolved(path, flags);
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

ssize_t dev_write(int fd, const void *buf, size_t asked)
{
    long long position = trace_position(fd);
    size_t count = fault_limit("write", fd, position, asked);
    ssize_t n;
    if (count == 0 && asked > 0) {
        n = 0;
    } else if (has_kind(fd, dev_kind::socket)) {
        size_t length = std::min<size_t>(count, INT_MAX);
        n = device_call(fd, DEV_OP_WRITE, 0, 0, buf, length);
        if (n > static_cast<ssize_t>(length)) {
            errno = EIO;
            n = -1;
        }
    } else if (has_kind(fd, dev_kind::partition)) {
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
    kinds.erase(fd);
    int result = close(fd);
    trace("close", fd, -1, 0, result);
    return result;
}

int dev_ioctl(int fd, unsigned long request, void *arg, size_t arg_len)
{
    int result = has_kind(fd, dev_kind::socket)
                     ? static_cast<int>(device_call(fd, DEV_OP_IOCTL_PTR, request, 0, arg, arg_len))
                     : ioctl(fd, request, arg);
    trace("ioctl", fd, -1, static_cast<long long>(request), result);
    return result;
}

int dev_ioctl_int(int fd, unsigned long request, int value)
{
    int result = has_kind(fd, dev_kind::socket)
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
    if (!has_kind(fd, dev_kind::socket) && fstat(fd, &st) == 0) {
        if (S_ISREG(st.st_mode))
            size = st.st_size;
        else if (S_ISBLK(st.st_mode) && ioctl(fd, BLKGETSIZE64, &bytes) == 0 && bytes <= LLONG_MAX)
            size = static_cast<long long>(bytes);
    }
    trace("size", fd, -1, 0, size);
    return size;
}

void dev_set_trace(void (*observer)(const dev_trace_event *event)) { trace_observer = observer; }

void dev_set_fault(long long (*fault)(const dev_trace_event *event)) { fault_injector = fault; }
