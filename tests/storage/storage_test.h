// SPDX-License-Identifier: GPL-2.0-only
// Shared helpers of the storage tests: a terminal root with partition files,
// the framework started on it, and a record of every device-layer call.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "emu/terminal.h"
#include "platform/app.h"
#include "platform/test_hooks.h"
#include "storage/md5.h"
#include "storage/registry.h"

namespace storage_test {

// In one read: the power-cut test reads three partitions after each of its
// cuts, and a byte at a time that is most of its time under the sanitizers.
inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return {};
    std::string bytes(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

inline void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Overwrites part of a file in place.
inline void patch_file(const std::string &path, long long at, const void *bytes, size_t n)
{
    std::string image = read_file(path);
    image.replace(at, n, static_cast<const char *>(bytes), n);
    write_file(path, image);
}

// Runs the framework on root with the virtual clock.
inline void start_framework(const std::string &root)
{
    std::string args[] = {"test_storage", "--root", root, "--virtual-time"};
    char *argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
    ASSERT_EQ(app_init(4, argv, 0, "test_storage"), 0);
}

// The table a writer puts on an erased device.
inline const std::vector<reg_entry> default_entries = {{"hwinfo", 512, 0}, {"syscfg", 32768, 0}};

// A table sealed the way a registry writer seals it.
inline reg_header sealed(const std::vector<reg_entry> &entries)
{
    reg_header header{};
    memcpy(header.magic, "REG", 4);
    std::copy(entries.begin(), entries.end(), header.entries);
    MD5(reinterpret_cast<const unsigned char *>(header.entries), sizeof header.entries, header.digest);
    return header;
}

// What fla5 of size bytes holds after a reset: zeros, the default table
// sealed with the record's length, and the record at 768.
inline std::string erased_with_counters(const std::string &record, long long size)
{
    std::vector<reg_entry> table = default_entries;
    table[1].length = static_cast<int>(record.size());
    const reg_header header = sealed(table);
    std::string image(size, '\0');
    image.replace(0, sizeof header, reinterpret_cast<const char *>(&header), sizeof header);
    image.replace(768, record.size(), record);
    return image;
}

// Bytes that are never zero and form no valid header.
inline std::string pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 13 + seed) % 251 + 1);
    return s;
}

// A terminal without a service controller whose fla5, fla6 and fla7 hold
// size non-zero bytes each, different for each, and whose registry holds the
// settings.
inline std::unique_ptr<emu::Terminal>
terminal_with_partitions(long long size, const std::vector<std::pair<std::string, std::string>> &settings)
{
    emu::TerminalOptions options;
    options.service_controller = false;
    options.seed_registry = false;
    options.partition_size = size;
    auto term = std::make_unique<emu::Terminal>(options);
    for (int i = 0; i < 3; i++)
        write_file(term->path("dev/fla" + std::to_string(5 + i)), pattern(size, i + 1));
    term->write_settings(settings);
    return term;
}

// What has come to our non-blocking reading end of tmp/svcctl.
inline std::string requests_received(int reader)
{
    char buf[256];
    const ssize_t n = read(reader, buf, sizeof buf);
    return n > 0 ? std::string(buf, n) : "";
}

// One device-layer call, with the device it went to and the clock.
struct traced_call {
    std::string call;
    std::string device;  // file name of what the descriptor was opened on
    long long position;
    long long count;
    long long result;
    long long now_ms;
};

inline std::vector<traced_call> &trace_log()
{
    static std::vector<traced_call> log;
    return log;
}

inline std::string opened_name(int fd)
{
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n < 0 ? "?" : std::filesystem::path(std::string(target, n)).filename().string();
}

inline void record_call(const dev_trace_event *event)
{
    static std::string names[1024];
    const bool opened = strcmp(event->call, "open") == 0;
    const long long fd = opened ? event->result : event->fd;
    const bool known = fd >= 0 && fd < 1024;
    if (known && (opened || names[fd].empty()))
        names[fd] = opened_name(static_cast<int>(fd));
    trace_log().push_back(
        {event->call, known ? names[fd] : "", event->position, event->count, event->result, app_now_ms()});
    if (known && strcmp(event->call, "close") == 0)
        names[fd].clear();
}

inline void start_trace()
{
    trace_log().clear();
    dev_set_trace(record_call);
}

inline int count_calls(const std::string &call)
{
    int n = 0;
    for (const traced_call &c : trace_log())
        n += c.call == call;
    return n;
}

}  // namespace storage_test
