// SPDX-License-Identifier: GPL-2.0-only
// What the fuzz targets share: the framework started on a terminal root, the
// in-process server on the virtual clock with a client socket to it, and a
// reader that takes the target's parameters off its input. Everything here is
// set up once per process; every input then runs against the same server,
// the way the terminal's clients come and go over one long run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "emu/terminal.h"

namespace fuzz {

// The emulated terminal of this process, made on first use with small
// partitions and without a request record.
emu::Terminal &terminal();

// app_init with --root (the emulated terminal's root) and --virtual-time, once.
void start_framework();
// start_framework() and the display (vk_windows_init), once, without the
// server. The display's descriptor then goes to /dev/null.
void start_display();
// start_framework(), then uisvr_init(), once. The display's and the
// backlight's descriptors then go to /dev/null: frames and GPIO requests to
// the emulator would cost each run a hundred thread round trips (ten times
// its own work), and the server only logs what they return.
void start_server();

// Runs the event loop until nothing is ready.
void pump();
// Moves the virtual clock on, running the timers that fall due, then pumps.
void advance(long long ms);

// A client of the server's socket, non-blocking. Everything the server sends
// is read and dropped, so its output queue never backs up.
class Client {
public:
    Client();
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // Writes all of bytes, pumping the server while the socket is full; false
    // once the server has closed the connection.
    bool send(std::string_view bytes);
    // One framed request: command byte, four length digits, payload.
    bool request(char cmd, std::string_view payload);
    // Reads what has arrived; false once the server has closed the connection.
    bool drain();
    bool open() const { return fd_ >= 0; }
    // A fresh connection in place of this one (the server pumped in between).
    void reconnect();

private:
    int fd_ = -1;
    void connect_socket();
    void close_socket();
};

// The settings the emulated terminal is seeded with; written again when a
// factory reset has erased them.
void restore_settings();

// Takes bytes off the front of a fuzz input; past its end every read gives 0.
class Input {
public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    size_t left() const { return size_ - pos_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
    // Up to n bytes, fewer at the end of the input.
    std::string_view bytes(size_t n);
    std::string_view rest() { return bytes(left()); }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace fuzz
