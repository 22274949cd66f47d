// SPDX-License-Identifier: GPL-2.0-only
// Flash partitions: regular files under the root's dev/ directory that stand
// for the terminal's partitions of fixed size, so a write never makes one
// longer. A write that would pass its end takes what fits; at its end it
// returns 0.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/device.h"
#include "platform/device_ops.h"
#include "platform/framework.h"

namespace {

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

}  // namespace

bool platform::is_partition(int fd, const std::string &path, const struct stat &st)
{
    if (!S_ISREG(st.st_mode))
        return false;
    const std::string &dev_dir = real_dev_dir();
    return !dev_dir.empty() && real_path_of(fd, path).starts_with(dev_dir + "/");
}

const platform::dev_ops platform::partition_ops = {partition_write, plain_ioctl, plain_ioctl_int, nullptr,
                                                   nullptr};
