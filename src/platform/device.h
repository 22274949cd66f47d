// SPDX-License-Identifier: GPL-2.0-only
// Device access: the one way the server reaches the terminal's devices and
// fixed files. Fixed paths ("/dev/glcd", "/tmp/svcctl", ...) are resolved
// under the framework's root. A path that is a UNIX stream socket is a
// simulated device: every ioctl and write on it becomes one request of the
// device protocol, answered by one reply. A regular file under the root's
// dev/ directory stands for a flash partition and never grows.
//
// A simulated device never holds the server up. A request (sending it and
// receiving its 8-byte reply) has DEV_REPLY_TIMEOUT_MS of the monotonic clock,
// also under --virtual-time, whose clock stands still while the server waits.
// Past it, on a short or malformed reply, or when the device has closed the
// connection (seen at a call, or between calls by a watch of the loop), the
// call fails with EIO, one L2 line names the device and the fault, and the
// connection is dropped. The descriptor stays the caller's: calls fail with
// EIO at once, without a log line, until a timer of the loop connects again
// onto the same descriptor number after a back-off on the framework clock
// (DEV_RETRY_FIRST_MS, doubled after each failed try up to DEV_RETRY_MAX_MS).
// Nothing is replayed by this layer; the caller that registered with
// dev_on_reconnect is told, and brings the driver back to its state.
//
// The protocol's wire is in platform/device_protocol.h; the trace of device
// calls and the fault injector for tests are in platform/test_hooks.h.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

// The fixed path as seen under the root.
std::string dev_resolve(const char *fixed_path);

enum : int {
    // Far above a healthy device's reply (well under a millisecond, also
    // under the sanitizers), far below a person's patience.
    DEV_REPLY_TIMEOUT_MS = 500,
    DEV_RETRY_FIRST_MS = 1000,
    DEV_RETRY_MAX_MS = 8000,
};

// open(2) on the resolved path; connects to a simulated device.
int dev_open(const char *fixed_path, int flags);

// What a fixed file that the server reads (a picture, a registry) may be.
enum dev_file_kind {
    DEV_FILE_REGULAR,  // a regular file only
    DEV_FILE_STORAGE,  // a regular file or a device node (the terminal's flash partitions)
};
// Opens such a file so that nothing planted in its place can hold the server
// up: the open does not block and the descriptor stays non-blocking (which
// changes nothing for a regular file or a flash device), and a FIFO, a socket
// or any other kind than asked for is refused with ENXIO (a directory with
// EISDIR).
int dev_open_file(const char *fixed_path, int flags, dev_file_kind kind);
ssize_t dev_read(int fd, void *buf, size_t count);
// pread(2): count bytes at offset in one call, the file position unchanged.
ssize_t dev_pread(int fd, void *buf, size_t count, off_t offset);
// On a partition a write past the end takes what fits; at the end it returns 0.
ssize_t dev_write(int fd, const void *buf, size_t count);
off_t dev_seek(int fd, off_t offset, int whence);
int dev_close(int fd);

// Closes a descriptor from dev_open or dev_open_file on every way out of a
// scope; close() ends it early. A negative descriptor is left alone.
struct device_handle {
    int fd;
    explicit device_handle(int descriptor) : fd(descriptor) {}
    ~device_handle() { close(); }
    device_handle(const device_handle &) = delete;
    device_handle &operator=(const device_handle &) = delete;
    void close()
    {
        if (fd >= 0)
            dev_close(fd);
        fd = -1;
    }
};

// callback(fd) is called when the simulated device on fd has been connected
// again after a drop: from the retry timer, never from inside a device call,
// so that it may make device calls of its own. Null removes it; a descriptor
// of any other kind ignores it.
void dev_on_reconnect(int fd, void (*callback)(int fd));

// Whether fd has something to read at once (a poll that does not wait).
bool dev_has_input(int fd);
// The file type of what fd is open on: the S_IFMT bits of its st_mode
// (S_IFIFO, S_IFCHR, S_IFREG, ...), 0 when fstat fails.
mode_t dev_file_type(int fd);
// "a FIFO", "a regular file", ... for a message that names a dev_file_type.
const char *dev_file_type_name(mode_t type);
// ioctl with a pointer argument of arg_len bytes.
int dev_ioctl(int fd, unsigned long request, void *arg, size_t arg_len);
// ioctl with a plain integer argument.
int dev_ioctl_int(int fd, unsigned long request, int value);

// One call of dev_calls: what dev_ioctl, dev_ioctl_int or dev_write is given,
// and what it returns.
enum dev_call_kind { DEV_CALL_IOCTL, DEV_CALL_IOCTL_INT, DEV_CALL_WRITE };
struct dev_call {
    dev_call_kind kind;
    unsigned long request;  // an ioctl's
    void *data;             // what an ioctl's pointer argument points to, or the bytes written
    size_t length;          // of data
    int value;              // an ioctl's integer argument
    long long result;       // set by dev_calls
    int error;              // set by dev_calls: errno when result is -1
};
// Makes the calls on fd in order, each as dev_ioctl, dev_ioctl_int or
// dev_write would (with its trace), and sets each one's result and error. A
// simulated device is sent all their requests before their replies are read,
// so that a frame waits for the device once instead of four times; it sees
// the same requests in the same order. The deadline runs for all of them from
// the first byte sent. A fault of the connection fails the call whose reply it
// concerns with EIO and drops the connection; the calls after it fail with
// EIO, as on any dropped connection, although the device has been sent them.
// Anything else makes the calls one after another, as does every kind while
// a fault injector is set (it sees each write before the write is made).
void dev_calls(int fd, dev_call *calls, size_t count);
void dev_sync(void);
// The size in bytes of what fd is open on: a regular file's length, a block
// device's size; -1 for whatever reports none (character devices, FIFOs,
// simulated devices).
long long dev_size(int fd);
// Whether fd is open on a FIFO or a socket (a simulated device is one): a
// channel to another process rather than a file that keeps what is written.
bool dev_is_channel(int fd);
