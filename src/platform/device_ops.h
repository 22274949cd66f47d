// SPDX-License-Identifier: GPL-2.0-only
// What the device layer's files share: the operations that differ between
// the kinds of descriptor, one table per kind, chosen once when the
// descriptor is opened (device.cpp) and kept with it; and what each kind's
// own file gives for that open. Only src/platform/device*.cpp use it.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

struct dev_call;

namespace platform {

// Reads, seeks, polls and fstat are the plain system calls on every kind.
struct dev_ops {
    ssize_t (*write)(int fd, const void *buf, size_t count);
    int (*ioctl)(int fd, unsigned long request, void *arg, size_t arg_len);
    int (*ioctl_int)(int fd, unsigned long request, int value);
    // Before the descriptor is closed, or its number (closed elsewhere) is
    // opened anew; null where the kind keeps nothing of its own.
    void (*forget)(int fd);
    // dev_calls for a kind that can make them together; null where they are
    // made one after another.
    void (*calls)(int fd, dev_call *calls, size_t count);
};

// device_chardev.cpp: the plain system calls. A character device of the
// terminal (the display, the GPIO) and a plain file (a regular file, a FIFO,
// a block device, or whatever is opened for reading only, unlooked at, such
// as the keypad) have the same operations; the two tables share them.
extern const dev_ops chardev_ops;
extern const dev_ops file_ops;
ssize_t plain_write(int fd, const void *buf, size_t count);
int plain_ioctl(int fd, unsigned long request, void *arg, size_t arg_len);
int plain_ioctl_int(int fd, unsigned long request, int value);

// device_socket.cpp: a simulated device, a UNIX stream socket speaking the
// device protocol.
extern const dev_ops socket_ops;
int socket_connect(const std::string &path);        // the connected descriptor, or -1 (errno set)
void socket_track(int fd, const char *fixed_path);  // its link, watched from now on
void socket_on_reconnect(int fd, void (*callback)(int fd));

// device_partition.cpp: a regular file under the root's dev/ directory
// opened for writing, which never grows.
extern const dev_ops partition_ops;
// Whether fd, of status st, opened on path, is such a file.
bool is_partition(int fd, const std::string &path, const struct stat &st);

}  // namespace platform
