// SPDX-License-Identifier: GPL-2.0-only
// What the load and fault tests share: what /proc tells about the running
// server process (its open descriptors, its current and peak resident set),
// to show that what a run of clients took has been given back; and a send
// that gives up instead of waiting for a server that no longer reads.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "emu/terminal.h"

namespace load_support {

// A terminal for runs whose device requests are too many to keep.
inline emu::TerminalOptions unrecorded_terminal()
{
    emu::TerminalOptions options;
    options.record_requests = false;
    return options;
}

// Entries of /proc/<pid>/fd, or -1 when the process is gone.
inline int open_descriptors(int pid)
{
    DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir)
        return -1;
    int count = 0;
    while (const dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count;
}

// A "kB" field of /proc/<pid>/status ("VmRSS", "VmHWM"), or -1.
inline long status_kib(int pid, const std::string &field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, field.size() + 1, field + ":") != 0)
            continue;
        std::istringstream value(line.substr(field.size() + 1));
        long kib = -1;
        value >> kib;
        return kib;
    }
    return -1;
}

inline long rss_kib(int pid) { return status_kib(pid, "VmRSS"); }
inline long peak_rss_kib(int pid) { return status_kib(pid, "VmHWM"); }

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// The growth of the resident set a check allows, given what it allows in a
// plain build. Under AddressSanitizer freed blocks stay in its quarantine
// (256 MiB by default) and its allocator caches and shadow memory grow with
// the heap, so there the check can only catch a gross leak.
inline long rss_allowance_kib(long plain_kib) { return sanitized ? plain_kib + 1024 * 1024 : plain_kib; }

// Sends all of bytes on a non-blocking socket within timeout; false when the
// peer stopped taking them in time or the connection failed.
inline bool send_within(int fd, std::string_view bytes, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLOUT, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
    }
    return true;
}

}  // namespace load_support
