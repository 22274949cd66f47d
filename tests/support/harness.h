// SPDX-License-Identifier: GPL-2.0-only
// Test harness shared by every test program.
//
// In-process (ServerFixture): the server's own code runs in the test process
// on the virtual clock, in a fresh terminal root whose devices the emulator
// serves and records. The test drives it the way the terminal does: a client
// socket, key bytes on dev/kbd, the clock. pump() runs the event loop until
// nothing is ready.
//
// End-to-end (ServerProcess): the real uisvr binary started with --root and
// --virtual-time under an emulated terminal, driven through its client
// socket, dev/kbd and the clock socket run/clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/uisvr.h"
#include "emu/terminal.h"
#include "main/startup.h"
#include "platform/test_hooks.h"

namespace test {

struct Packet {
    char type;
    std::string payload;
    bool operator==(const Packet &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Packet &p);

// One framed request: the command byte, four length digits, the payload.
std::string frame_request(char cmd, std::string_view payload);

// A client of the server's socket. Reads are non-blocking; partial packets
// are kept until the rest arrives.
class Client {
public:
    explicit Client(const std::string &socket_path);
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool connected() const;
    void send(char cmd, std::string_view payload = {});
    void send_raw(std::string_view bytes);
    // Every whole packet that has arrived by now.
    std::vector<Packet> packets();
    // Waits (real time) until n packets in all have been returned or the timeout passes.
    std::vector<Packet> wait_packets(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // True once the server has closed the connection.
    bool closed();
    void close();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string pending_;
    bool eof_ = false;
    void read_available();
};

// Captures what the code under test prints on standard output and standard
// error (file descriptors 1 and 2) while it is alive.
class OutputCapture {
public:
    OutputCapture();
    ~OutputCapture();
    std::string out();  // what fd 1 received so far
    std::string err();  // what fd 2 received so far
private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class ServerFixture : public ::testing::Test {
protected:
    // Options for the emulated terminal, before SetUp.
    emu::TerminalOptions terminal_options;
    // Extra framework options for app_init, before SetUp.
    std::vector<std::string> app_options;
    // Whether SetUp calls uisvr_init().
    bool start_server = true;

    void SetUp() override;
    void TearDown() override;

    emu::Terminal &term() { return *terminal_; }
    // The server record (the context of the listening socket's watch).
    uisvr_rec *server();
    OutputCapture &output() { return *capture_; }

    // Runs the loop until no callback is ready.
    void pump();
    // Connects a client and lets the server accept it.
    std::unique_ptr<Client> connect();
    // Sends a request and lets the server carry it out.
    void request(Client &client, char cmd, std::string_view payload = {});
    // One scan code on dev/kbd, then pump.
    void key(uint8_t code);
    // Moves the virtual clock, running due timers, then pump.
    void advance(long long ms);

    std::unique_ptr<emu::Terminal> terminal_;
    std::unique_ptr<OutputCapture> capture_;
};

// The real server binary under an emulated terminal.
class ServerProcess {
public:
    // The server's standard output and standard error go to output_fd when it
    // is given, else to a log file that output() reads.
    explicit ServerProcess(emu::Terminal &terminal, std::vector<std::string> extra_args = {},
                           int output_fd = -1);
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    bool alive();
    int pid() const { return pid_; }
    // Clock protocol: "advance N" / "now"; returns the clock in ms. Key bytes
    // already on dev/kbd are read by the server first.
    long long advance(long long ms);
    long long now();
    // The clock's barrier: once it returns, the server has carried out every
    // request and key sent before it and written what they queued.
    long long settle();
    // The scan codes on dev/kbd one by one at machine speed, settled after
    // every run of a few hundred: never as many waiting at once as the
    // server takes for a flood no keypad makes, and rests from.
    void type(const std::vector<uint8_t> &codes);
    std::unique_ptr<Client> connect();
    // What the server printed on standard output and standard error so far.
    std::string output();
    // Stops the server (SIGTERM, then SIGKILL); returns its wait status (also
    // when it had already ended).
    int stop();

private:
    emu::Terminal &terminal_;
    int pid_ = -1;
    int status_ = 0;  // wait status once it has ended
    int clock_fd_ = -1;
    std::string log_path_;
    std::string clock_line(const std::string &line);
    long long now_from(const std::string &reply);
};

// A datagram socket bound at path, standing in for the system log's /dev/log.
class LogSocket {
public:
    explicit LogSocket(const std::string &path);
    ~LogSocket();
    LogSocket(const LogSocket &) = delete;
    LogSocket &operator=(const LogSocket &) = delete;
    // Every datagram that has arrived by now, in order.
    std::vector<std::string> take();

private:
    int fd_ = -1;
};

// A UNIX stream socket listening at path, or -1 with errno.
int listen_unix(const std::string &path, int backlog);

// A new directory directly under /tmp (short enough for socket paths),
// removed with everything in it at the end.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string path;
};

// Polls pred every few milliseconds until it holds or the timeout passes.
bool wait_until(const std::function<bool()> &pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Compares a frame with the golden PNG UISVR_GOLDEN_DIR/name.png. On a
// difference writes name_actual.png beside it and fails. With the environment
// variable UISVR_UPDATE_GOLDEN=1 it writes the golden picture instead.
::testing::AssertionResult frame_matches_golden(const emu::Frame &frame, const std::string &name);

}  // namespace test
