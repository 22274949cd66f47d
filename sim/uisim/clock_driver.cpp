// SPDX-License-Identifier: GPL-2.0-only
// The clock ticks come from a timerfd that the supervisor's loop watches, so
// they run between the loop's other work and never beside it.
#include "uisim/clock_driver.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace uisim {
namespace {

// A loop that was held up (a debugger, a slow advance) does not make the
// clock leap: at most this much real time counts for one tick.
constexpr double kMaxTickMs = 250;

}  // namespace

ClockDriver::ClockDriver(Supervisor &supervisor, bool running) : supervisor_(supervisor)
{
    timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (timer_fd_ < 0)
        throw std::runtime_error(std::string("uisim: timerfd: ") + std::strerror(errno));
    supervisor_.watch(timer_fd_, [this] { on_tick(); });
    state_.running = running;
    // A new server's clock starts at 0; the old one's time is not its own.
    std::weak_ptr<bool> alive = alive_;
    supervisor_.on_notice([this, alive](const std::string &line) {
        if (alive.lock() && line.rfind("server started", 0) == 0) {
            state_.now_ms = 0;
            changed();
        }
    });
    arm();
}

ClockDriver::~ClockDriver()
{
    supervisor_.unwatch(timer_fd_);
    close(timer_fd_);
}

void ClockDriver::on_change(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

void ClockDriver::changed()
{
    for (const auto &listener : listeners_)
        listener();
}

void ClockDriver::arm()
{
    itimerspec ticks{};
    if (state_.running) {
        ticks.it_interval.tv_nsec = kTickMs * 1000000L;
        ticks.it_value = ticks.it_interval;
    }
    timerfd_settime(timer_fd_, 0, &ticks, nullptr);
    last_tick_ = steady::now();
    carry_ms_ = 0;
}

void ClockDriver::run()
{
    state_.running = true;
    arm();
    changed();
}

void ClockDriver::pause()
{
    state_.running = false;
    arm();
    changed();
}

void ClockDriver::set_speed(double speed)
{
    state_.speed = std::isfinite(speed) ? std::clamp(speed, kMinSpeed, kMaxSpeed) : 1.0;
    changed();
}

std::optional<long long> ClockDriver::advance(long long ms)
{
    std::optional<long long> now = supervisor_.advance(ms);
    if (now)
        state_.now_ms = *now;
    changed();
    return now;
}

void ClockDriver::on_tick()
{
    uint64_t expirations = 0;
    if (read(timer_fd_, &expirations, sizeof expirations) != sizeof expirations || !state_.running)
        return;
    auto now_time = steady::now();
    double real_ms = std::chrono::duration<double, std::milli>(now_time - last_tick_).count();
    last_tick_ = now_time;
    double due = std::min(real_ms, kMaxTickMs) * state_.speed + carry_ms_;
    auto step = static_cast<long long>(due);
    carry_ms_ = due - static_cast<double>(step);
    if (step > 0)
        advance(step);
}

}  // namespace uisim
