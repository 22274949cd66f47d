// SPDX-License-Identifier: GPL-2.0-only
// Shared pieces of the framework tests: a fresh terminal root under /tmp, a
// fixture that runs app_init on it with the virtual clock, and a capture of
// standard error.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/device.h"
#include "platform/test_hooks.h"

namespace platform_test {

// A directory under /tmp with dev/, run/ and tmp/, removed at the end.
struct TempRoot {
    std::string path;
    TempRoot()
    {
        char name[] = "/tmp/plt.XXXXXX";
        path = mkdtemp(name);
        for (const char *dir : {"dev", "run", "tmp", "usr"})
            std::filesystem::create_directory(path + "/" + dir);
    }
    ~TempRoot() { std::filesystem::remove_all(path); }
    std::string at(const std::string &relative) const { return path + "/" + relative; }
    void write_file(const std::string &relative, const std::string &content) const
    {
        std::ofstream(at(relative), std::ios::binary) << content;
    }
};

// Runs app_init the way main does, with argv built from the strings.
inline void init_app(std::vector<std::string> args)
{
    args.insert(args.begin(), "uisvr");
    std::vector<char *> argv;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    app_init(static_cast<int>(args.size()), argv.data(), 0, "uisvr");
}

class PlatformTest : public ::testing::Test {
protected:
    TempRoot root;
    void SetUp() override { init_app({"--root", root.path, "--virtual-time"}); }
    void TearDown() override
    {
        app_reset();
        dev_set_trace(nullptr);
    }
};

// Whatever is written to file descriptor 2 while it lives.
class StderrCapture {
public:
    StderrCapture() : file_(std::tmpfile()), saved_(dup(2))
    {
        std::fflush(stderr);
        dup2(fileno(file_), 2);
    }
    ~StderrCapture()
    {
        restore();
        std::fclose(file_);
    }
    std::string text()
    {
        restore();
        std::string out;
        std::rewind(file_);
        for (int c; (c = std::fgetc(file_)) != EOF;)
            out.push_back(static_cast<char>(c));
        return out;
    }

private:
    void restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    FILE *file_;
    int saved_;
};

}  // namespace platform_test
