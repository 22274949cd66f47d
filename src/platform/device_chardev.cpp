// SPDX-License-Identifier: GPL-2.0-only
// The terminal's character devices and plain files: the system calls as they
// are, with nothing added, so that a frame on the display is the four calls
// of its driver (three ioctls and the write).
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/device_ops.h"

ssize_t platform::plain_write(int fd, const void *buf, size_t count) { return write(fd, buf, count); }

int platform::plain_ioctl(int fd, unsigned long request, void *arg, size_t)
{
    return ioctl(fd, request, arg);
}

int platform::plain_ioctl_int(int fd, unsigned long request, int value)
{
    return ioctl(fd, request, static_cast<unsigned long>(value));
}

constexpr platform::dev_ops platform::chardev_ops = {plain_write, plain_ioctl, plain_ioctl_int, nullptr,
                                                     nullptr};
const platform::dev_ops platform::file_ops = chardev_ops;
