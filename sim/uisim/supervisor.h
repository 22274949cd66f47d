// SPDX-License-Identifier: GPL-2.0-only
// The supervisor of a simulated terminal: the emulated devices, the server as
// a child process (started, restarted on the reboot request, stopped), the
// latest frame kept as DIR/frame.png, and a stream of short notices of what
// happens. It knows nothing of its front ends: they read its notices and
// status and call in. Everything runs on the thread that calls run(); other
// threads hand it work with post().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emu/terminal.h"

namespace uisim {

// Under the root: the virtual clock of the programs started beside the
// server (UICLIENT_CLOCK, read by the client library's uiclient::clock).
constexpr const char *kClientClockFile = "run/virtual-clock";

struct SupervisorOptions {
    std::string root;    // empty: a new temporary root, removed at the end
    std::string server;  // the uisvr binary
    std::string demo;    // a client to run beside the server (the demo); empty: none
    std::string icons;   // the pictures for the root (default: the source tree's assets/icon)
    bool virtual_time = false;
};

struct Status {
    int server_pid = -1;  // -1 while no server runs
    int reboots = 0;
    emu::PanelState panel;
    emu::BacklightState backlight;
    bool lock = false;  // the server's last lock request: "o lock" or "o unlock", seen by the protocol tap
};

class Supervisor {
public:
    explicit Supervisor(SupervisorOptions options);
    ~Supervisor();
    Supervisor(const Supervisor &) = delete;
    Supervisor &operator=(const Supervisor &) = delete;

    const std::string &root() const;
    bool virtual_time() const { return options_.virtual_time; }
    // Whether a client runs beside the server (the demo).
    bool runs_demo() const { return !options_.demo.empty(); }

    // Front ends: notices arrive on the loop thread, one short line each.
    void on_notice(std::function<void(const std::string &)> listener);
    // A notice of a front end's own, to every listener (loop thread).
    void notice(const std::string &line);
    // The server's protocol tap records (docs/tap.md), one datagram each, as
    // they arrive on the loop thread.
    void on_tap_record(std::function<void(const std::string &)> listener);
    // A descriptor the loop watches for readability on behalf of a front end.
    void watch(int fd, std::function<void()> on_readable);
    void unwatch(int fd);
    // Runs fn on the loop thread; callable from any thread.
    void post(std::function<void()> fn);

    // Starts the server and runs until quit(), SIGINT or SIGTERM.
    void run();
    void quit();

    void key(uint8_t scan_code);
    // The clock protocol (virtual time only): the clock after the call. Every
    // step is also written to the programs' clock file.
    std::optional<long long> advance(long long ms);
    std::optional<long long> now();
    // The barrier: answers once the server has carried out what every client
    // sent before it (docs/simulator.md, the clock protocol).
    std::optional<long long> settle();
    void restart_server();
    Status status() const;
    // The emulated devices (settings, registry images); for the front ends.
    emu::Terminal &terminal() { return *terminal_; }
    // The environment entry that gives a program started beside the server
    // the virtual clock ("UICLIENT_CLOCK=ROOT/run/virtual-clock"); empty on
    // the real clock.
    std::string client_clock_env() const;
    // The time that file gives: every clock step so far, across reboots.
    long long client_clock_ms() const { return client_clock_ms_; }

private:
    struct ChildStream;
    struct Child;
    SupervisorOptions options_;
    std::unique_ptr<emu::Terminal> terminal_;
    std::unique_ptr<Child> child_;
    std::vector<std::function<void(const std::string &)>> listeners_;
    std::vector<std::function<void(const std::string &)>> tap_listeners_;
    std::vector<std::pair<int, std::function<void()>>> watches_;
    int reboots_ = 0;
    int demo_pid_ = -1;
    bool quitting_ = false;

    int wake_[2] = {-1, -1};
    int signal_fd_ = -1;
    std::mutex posted_mutex_;
    std::vector<std::function<void()>> posted_;
    std::vector<emu::Event> device_events_;  // from the emulator's thread, told before posted work

    int clock_fd_ = -1;
    // The clock steps so far, counted on across reboots (where the server's
    // own clock starts again at 0): a program's steady clock never goes back.
    long long client_clock_ms_ = 0;
    bool client_clock_failed_ = false;  // told once, until a write succeeds again
    int tap_fd_ = -1;                   // ROOT/run/tap: the server's protocol tap (uisvr --debug protocol)
    bool lock_ = false;

    using steady = std::chrono::steady_clock;
    bool frame_dirty_ = false;
    steady::time_point frame_written_{};

    std::string levels_shown_;
    int backlight_shown_ = -1;        // last state told
    int backlight_state_ = -1;        // last state sent
    bool backlight_pending_ = false;  // a change not told yet
    bool blinking_ = false;
    steady::time_point backlight_changed_{};

    void start_server();
    void stop_server();
    void start_demo();
    void on_device_event(const emu::Event &event);
    void on_backlight(int state);
    void settle_backlight(steady::time_point now_time);
    void on_service_request(const std::string &text);
    void on_child_output(int fd);
    bool read_stream(ChildStream &s);
    void close_stream(ChildStream &s);
    void on_signal();
    void run_posted();
    void post_device_event(const emu::Event &event);
    void run_device_events();
    void write_frame();
    int next_timeout_ms();
    void tick();
    void open_tap();
    void on_tap();
    bool connect_clock();
    bool write_client_clock();
    std::optional<long long> clock_request(const std::string &line);
};

}  // namespace uisim
