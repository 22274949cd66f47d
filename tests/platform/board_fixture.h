// SPDX-License-Identifier: GPL-2.0-only
// The server in-process on the virtual clock with a mainline board's devices
// standing in the terminal's root: files of /sys/class (LEDs, backlights,
// input devices' names) and FIFOs that carry struct input_event in place of
// evdev devices. The options choose the backends; the server starts once
// the test has made what it needs.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/input.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/harness.h"

namespace board_test {

// How often part occurs in text.
inline int count_of(const std::string &text, std::string_view part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

class BoardFixture : public test::ServerFixture {
protected:
    void SetUp() override
    {
        start_server = false;
        ServerFixture::SetUp();
    }
    void TearDown() override
    {
        for (int fd : held_)
            close(fd);
        ServerFixture::TearDown();
    }

    void start()
    {
        uisvr_init();
        pump();
    }

    std::string path(const std::string &relative) { return term().path(relative); }
    void write_file(const std::string &relative, const std::string &text)
    {
        std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
        std::ofstream(path(relative), std::ios::binary | std::ios::trunc) << text;
    }
    // The number a brightness file starts with, -1 if none.
    int number_in(const std::string &relative)
    {
        std::ifstream in(path(relative));
        int value = -1;
        in >> value;
        return value;
    }

    // A FIFO standing for an evdev device, held open for reading and writing
    // as a device is always there; returns the descriptor events go to.
    int make_event_fifo(const std::string &relative)
    {
        std::filesystem::create_directories(std::filesystem::path(path(relative)).parent_path());
        EXPECT_EQ(mkfifo(path(relative).c_str(), 0600), 0);
        return hold_event_fifo(relative);
    }
    int hold_event_fifo(const std::string &relative)
    {
        const int fd = open(path(relative).c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        held_.push_back(fd);
        return fd;
    }
    // The device gone: its FIFO's last writer closes.
    void release_event_fifo(int fd)
    {
        std::erase(held_, fd);
        close(fd);
    }

    static input_event event(unsigned type, unsigned code, int value)
    {
        input_event e{};
        e.type = static_cast<__u16>(type);
        e.code = static_cast<__u16>(code);
        e.value = value;
        return e;
    }
    // A press or a release and the report that ends it.
    static std::vector<input_event> key_event(unsigned code, int value)
    {
        return {event(EV_KEY, code, value), event(EV_SYN, SYN_REPORT, 0)};
    }
    void send_events(int fd, const std::vector<input_event> &events)
    {
        const ssize_t n = static_cast<ssize_t>(events.size() * sizeof(input_event));
        EXPECT_EQ(write(fd, events.data(), static_cast<size_t>(n)), n);
        pump();
    }

    // What the server printed, standard output and error.
    std::string printed()
    {
        std::fflush(nullptr);
        return output().out() + output().err();
    }
    int printed_count(std::string_view part) { return count_of(printed(), part); }

private:
    std::vector<int> held_;
};

}  // namespace board_test
