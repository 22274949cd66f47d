// SPDX-License-Identifier: GPL-2.0-only
// Device access under the terminal root: the public calls, and the kind of
// every descriptor they opened, decided once at the open. A write or an ioctl
// goes to its kind's operations (platform/device_ops.h); everything else is
// the same system call on every kind. The calls are traced here for tests.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "platform/device.h"
#include "platform/device_ops.h"
#include "platform/framework.h"
#include "platform/test_hooks.h"

namespace {

using platform::dev_ops;

// The kind of every descriptor opened here; one opened elsewhere gets the
// plain system calls.
std::unordered_map<int, const dev_ops *> kinds;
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
    if (!trace_observer && !fault_injector)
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

const dev_ops &ops_of(int fd)
{
    auto it = kinds.find(fd);
    return it == kinds.end() ? platform::file_ops : *it->second;
}

void forget_kind(int fd)
{
    auto it = kinds.find(fd);
    if (it == kinds.end())
        return;
    if (it->second->forget)
        it->second->forget(fd);
    kinds.erase(it);
}

// The new descriptor fd's number may have been used before.
void set_kind(int fd, const dev_ops *ops)
{
    forget_kind(fd);
    kinds[fd] = ops;
}

// The kind of fd, opened with flags on path (st its fstat, or null when not
// taken yet). Only a write can tell a partition from a file, so a descriptor
// opened for reading (a picture, the registry on every redraw) is spared the
// partition test; one opened for reading without a look (the keypad) gets
// the plain file's operations, which are the character device's.
const dev_ops *kind_of(int fd, const std::string &path, int flags, const struct stat *st)
{
    struct stat own;
    const bool writes = (flags & O_ACCMODE) != O_RDONLY;
    if (!st && writes)
        st = fstat(fd, &own) == 0 ? &own : nullptr;
    if (!st)
        return &platform::file_ops;
    if (S_ISCHR(st->st_mode))
        return &platform::chardev_ops;
    return writes && platform::is_partition(fd, path, *st) ? &platform::partition_ops : &platform::file_ops;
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

using platform::config;

// The backends of a mainline board: what stands for one of the terminal's
// devices when the options choose it. open() gives the descriptor and its
// kind's operations, or -1 with errno, having said why in the log.
struct dev_backend {
    const char *fixed_path;
    bool (*chosen)();
    int (*open)(int flags, const dev_ops **ops);
};

constexpr dev_backend backends[] = {
    {"/dev/glcd", [] { return config.display == platform::display_kind::drm; }, platform::drm_open},
    {"/dev/glcd", [] { return config.display == platform::display_kind::fb; }, platform::fbdev_open},
    {"/dev/kbd", [] { return config.keypad != platform::keypad_kind::kbd; }, platform::evdev_open},
    {"/dev/gpio", [] { return config.backlight == platform::backlight_kind::gpio_line; },
     platform::gpio_line_open},
    {"/dev/gpio", [] { return config.backlight == platform::backlight_kind::led; }, platform::led_open},
};

// A number closed elsewhere is forgotten as at any open, unless it was of
// the backend's own kind: the backend has made its state for it anew.
int open_backend(const dev_backend &backend, int flags)
{
    const dev_ops *ops = nullptr;
    const int fd = backend.open(flags, &ops);
    if (fd < 0)
        return fd;
    if (auto it = kinds.find(fd); it == kinds.end() || it->second != ops)
        set_kind(fd, ops);
    return fd;
}

// open(2) refuses a socket with ENXIO: only then is the path looked at again.
int open_resolved(const char *fixed_path, const std::string &path, int flags)
{
    int fd = open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd >= 0) {
        set_kind(fd, kind_of(fd, path, flags, nullptr));
        return fd;
    }
    if (errno != ENXIO)
        return -1;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        errno = ENXIO;
        return -1;
    }
    fd = platform::socket_connect(path);
    if (fd >= 0) {
        set_kind(fd, &platform::socket_ops);
        platform::socket_track(fd, fixed_path);
    }
    return fd;
}

// The one chosen for fixed_path, or null: the terminal's own device.
const dev_backend *backend_for(const char *fixed_path)
{
    for (const dev_backend &backend : backends)
        if (std::string_view(fixed_path) == backend.fixed_path && backend.chosen())
            return &backend;
    return nullptr;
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
    else if (const dev_backend *backend = backend_for(fixed_path))
        fd = open_backend(*backend, flags);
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
        set_kind(fd, kind_of(fd, path, flags, &st));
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
    trace("read", fd, offset, static_cast<long long>(count), n);
    return n;
}

ssize_t dev_write(int fd, const void *buf, size_t asked)
{
    long long position = trace_position(fd);
    size_t count = fault_limit("write", fd, position, asked);
    ssize_t n;
    if (count == 0 && asked > 0) {
        n = 0;
    } else {
        n = ops_of(fd).write(fd, buf, count);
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
    forget_kind(fd);
    int result = close(fd);
    trace("close", fd, -1, 0, result);
    return result;
}

int dev_ioctl(int fd, unsigned long request, void *arg, size_t arg_len)
{
    int result = ops_of(fd).ioctl(fd, request, arg, arg_len);
    trace("ioctl", fd, -1, static_cast<long long>(request), result);
    return result;
}

int dev_ioctl_int(int fd, unsigned long request, int value)
{
    int result = ops_of(fd).ioctl_int(fd, request, value);
    trace("ioctl", fd, -1, static_cast<long long>(request), result);
    return result;
}

namespace {

long long call_alone(int fd, dev_call &call)
{
    switch (call.kind) {
    case DEV_CALL_IOCTL:
        return dev_ioctl(fd, call.request, call.data, call.length);
    case DEV_CALL_IOCTL_INT:
        return dev_ioctl_int(fd, call.request, call.value);
    case DEV_CALL_WRITE:
        break;
    }
    return dev_write(fd, call.data, call.length);
}

}  // namespace

void dev_calls(int fd, dev_call *calls, size_t count)
{
    const dev_ops &ops = ops_of(fd);
    // The fault injector is to see each write before it is made.
    if (!ops.calls || fault_injector) {
        for (size_t i = 0; i < count; ++i) {
            calls[i].result = call_alone(fd, calls[i]);
            calls[i].error = calls[i].result == -1 ? errno : 0;
        }
        return;
    }
    // The kinds that make calls together are channels: no file position moves.
    const long long position = trace_position(fd);
    ops.calls(fd, calls, count);
    for (size_t i = 0; i < count; ++i) {
        const dev_call &call = calls[i];
        if (call.kind == DEV_CALL_WRITE)
            trace("write", fd, position, static_cast<long long>(call.length), call.result);
        else
            trace("ioctl", fd, -1, static_cast<long long>(call.request), call.result);
    }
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
    if (fstat(fd, &st) == 0) {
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
    return fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

void dev_on_reconnect(int fd, void (*callback)(int fd)) { platform::socket_on_reconnect(fd, callback); }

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

void platform::devices_forget()
{
    socket_forget();
    evdev_forget();
}

void dev_set_trace(void (*observer)(const dev_trace_event *event)) { trace_observer = observer; }

void dev_set_fault(long long (*fault)(const dev_trace_event *event)) { fault_injector = fault; }
