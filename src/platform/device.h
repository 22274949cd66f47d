// SPDX-License-Identifier: GPL-2.0-only
// Device access: the one way the server reaches the terminal's devices and
// fixed files. Fixed paths ("/dev/glcd", "/tmp/svcctl", ...) are resolved
// under the framework's root. A path that is a UNIX stream socket is a
// simulated device: every ioctl and write on it becomes one request of the
// device protocol, answered by one reply. A regular file under the root's
// dev/ directory stands for a flash partition and never grows.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

// The fixed path as seen under the root.
std::string dev_resolve(const char *fixed_path);

// open(2) on the resolved path; connects to a simulated device.
int dev_open(const char *fixed_path, int flags);
ssize_t dev_read(int fd, void *buf, size_t count);
// On a partition a write past the end takes what fits; at the end it returns 0.
ssize_t dev_write(int fd, const void *buf, size_t count);
off_t dev_seek(int fd, off_t offset, int whence);
int dev_close(int fd);
// ioctl with a pointer argument of arg_len bytes.
int dev_ioctl(int fd, unsigned long request, void *arg, size_t arg_len);
// ioctl with a plain integer argument.
int dev_ioctl_int(int fd, unsigned long request, int value);
void dev_sync(void);
// The size in bytes of what fd is open on: a regular file's length, a block
// device's size; -1 for whatever reports none (character devices, FIFOs,
// simulated devices).
long long dev_size(int fd);

// An observer of every device-layer call, for tests that count block
// transfers and syncs. Null turns it off.
struct dev_trace_event {
    const char *call;  // "open", "read", "write", "seek", "ioctl", "sync", "close"
    int fd;
    long long position;  // file position before the call (-1 where none)
    long long count;     // bytes asked for, seek target or ioctl request
    long long result;
};
void dev_set_trace(void (*observer)(const dev_trace_event *event));

// A fault injector for tests that play the flash: it sees every write and
// sync before it happens (result unset). For a write it returns how many of
// the bytes get through (the write then reports that many, like a device that
// took only a part) or a negative value for all of them; for a sync, 0 keeps
// it from reaching the system. Null turns it off.
void dev_set_fault(long long (*fault)(const dev_trace_event *event));

// Device protocol, shared with the simulator. Integers are little-endian.
enum : unsigned { DEV_OP_IOCTL_PTR = 1, DEV_OP_IOCTL_INT = 2, DEV_OP_WRITE = 3 };
struct dev_request_header {
    unsigned op;
    unsigned request;
    int value;
    unsigned length;
};
struct dev_reply {
    int result;
    int error;
};
static_assert(sizeof(dev_request_header) == 16 && sizeof(dev_reply) == 8);
