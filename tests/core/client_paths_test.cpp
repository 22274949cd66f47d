// SPDX-License-Identifier: GPL-2.0-only
// No client can make the server open, create or remove a path of its
// choosing: every command byte, with payloads that look like paths, leaves
// the file system as it was and opens nothing but the server's fixed files.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/test_hooks.h"
#include "support/harness.h"

namespace {

namespace fs = std::filesystem;

// What each successful open of the device layer reached, "(failed)" for a
// failed one.
std::vector<std::string> opened;

void record_open(const dev_trace_event *event)
{
    if (std::strcmp(event->call, "open") != 0)
        return;
    if (event->result < 0) {
        opened.emplace_back("(failed)");
        return;
    }
    char target[4096] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(event->fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    opened.emplace_back(n > 0 ? target : "(unknown)");
}

// Every path under dir with its kind and size.
std::set<std::string> tree(const std::string &dir)
{
    std::set<std::string> entries;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        const auto status = entry.symlink_status();
        const auto size = fs::is_regular_file(status) ? fs::file_size(entry.path()) : 0;
        entries.insert(entry.path().string() + " " + std::to_string(static_cast<int>(status.type())) + " " +
                       std::to_string(size));
    }
    return entries;
}

std::string content(const std::string &path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ClientPaths : public test::ServerFixture {};

TEST_F(ClientPaths, NoCommandOpensCreatesOrRemovesAPathItIsGiven)
{
    // A file outside the root that a client names, and a name beside it
    // that must not come into being.
    test::TempDir outside;
    const std::string victim = outside.path + "/victim";
    const std::string created = outside.path + "/created";
    std::ofstream(victim) << "keep me";
    const std::string climb = "/../../../../../../../..";
    // clang-format off
    const std::vector<std::string> payloads = {
        "../../etc/passwd", "/tmp/x",         "/dev/fla6",          victim,
        created,            climb + victim,   climb + created,      "/usr/etc/icon/../../../tmp/x",
        "disp\n<M" + victim + "\n", "\x02\x01" + victim,
    };
    // clang-format on
    const std::set<std::string> root_before = tree(term().root());
    const bool tmp_x_before = fs::exists("/tmp/x");
    const std::set<std::string> allowed = {
        fs::canonical(term().path("dev/syscfg")).string(),
        term().path("usr/etc/icon/title.bmp"),
        term().path("usr/etc/icon/wallpaper.bmp"),
        term().path("usr/etc/icon/mute.bmp"),
        term().path("usr/etc/icon/call.bmp"),
    };

    auto client = connect();
    dev_set_trace(record_open);
    for (int cmd = 0; cmd < 256; ++cmd)
        for (const std::string &payload : payloads)
            request(*client, static_cast<char>(cmd), payload);
    dev_set_trace(nullptr);

    ASSERT_FALSE(client->closed()) << "the server dropped the client";
    // The trace does see the opens: the pages' title bar, the mute icon.
    EXPECT_NE(std::find(opened.begin(), opened.end(), term().path("usr/etc/icon/mute.bmp")), opened.end());
    for (const std::string &path : opened)
        EXPECT_TRUE(allowed.count(path)) << "opened " << path;
    EXPECT_EQ(tree(term().root()), root_before);
    EXPECT_EQ(content(victim), "keep me");
    EXPECT_FALSE(fs::exists(created));
    EXPECT_EQ(fs::exists("/tmp/x"), tmp_x_before);
}

}  // namespace
