// SPDX-License-Identifier: GPL-2.0-only
// Brightness files of the kernel's LED and backlight classes: opened once,
// each value one write at the start of the file (sysfs takes the value
// whatever the offset; a plain file standing for it in a test keeps the
// latest value at its start).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "platform/device_ops.h"

namespace {

// A small whole number at the start of the file; -1 with errno when there is none.
int read_number(const std::string &path)
{
    errno = 0;
    const std::string line = platform::first_line(path);
    char *end = nullptr;
    const long value = std::strtol(line.c_str(), &end, 10);
    if (line.empty() || end == line.c_str() || value < 0 || value > 1000000) {
        errno = errno ? errno : EINVAL;
        return -1;
    }
    return static_cast<int>(value);
}

}  // namespace

int platform::brightness_open(const std::string &dir, brightness_file &file)
{
    const int max = read_number(dir + "/max_brightness");
    if (max < 0)
        return -1;
    const int fd = open((dir + "/brightness").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    file = {fd, max, -1};
    return 0;
}

int platform::brightness_set(brightness_file &file, int value)
{
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%d\n", value);
    const ssize_t written = pwrite(file.fd, text, static_cast<size_t>(length), 0);
    if (written != length) {
        if (written >= 0)
            errno = EIO;
        return -1;
    }
    file.last = value;
    return 0;
}

void platform::brightness_close(brightness_file &file)
{
    if (file.fd >= 0)
        close(file.fd);
    file = {};
}
