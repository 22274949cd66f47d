// SPDX-License-Identifier: GPL-2.0-only
// The server's virtual clock as the simulator's person sees it: running at
// real speed or faster (uisim sends "advance" every 20 ms of real time, as
// much as has passed times the speed), paused, or moved by hand. Everything
// runs on the supervisor's loop thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "uisim/supervisor.h"

namespace uisim {

struct ClockState {
    bool running = false;
    double speed = 1;      // virtual milliseconds per real millisecond while running
    long long now_ms = 0;  // the server's clock as last reported (0 when it has just started)
};

class ClockDriver {
public:
    static constexpr int kTickMs = 20;
    static constexpr double kMinSpeed = 0.1;
    static constexpr double kMaxSpeed = 1000;

    ClockDriver(Supervisor &supervisor, bool running);
    ~ClockDriver();
    ClockDriver(const ClockDriver &) = delete;
    ClockDriver &operator=(const ClockDriver &) = delete;

    void run();
    void pause();
    // Clamped to kMinSpeed..kMaxSpeed.
    void set_speed(double speed);
    // One step now, whether running or paused; the clock after it.
    std::optional<long long> advance(long long ms);
    ClockState state() const { return state_; }
    // Called after every change of the state, the ticks included.
    void on_change(std::function<void()> listener);

private:
    using steady = std::chrono::steady_clock;
    Supervisor &supervisor_;
    int timer_fd_ = -1;
    ClockState state_;
    steady::time_point last_tick_{};
    double carry_ms_ = 0;  // the fraction of a millisecond not sent yet
    std::vector<std::function<void()>> listeners_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // seen by the notice listener

    void arm();
    void on_tick();
    void changed();
};

}  // namespace uisim
