// SPDX-License-Identifier: MIT
// The clock a client times its screens with, and a poll() that waits for it.
// On the terminal it is std::chrono::steady_clock. Under the simulator's
// scenarios the environment variable UICLIENT_CLOCK names a file that the
// simulator keeps its virtual clock in (milliseconds as decimal text,
// replaced whole at every clock step): the client's timers then run on the
// server's clock, stand still while it stands and fire as soon as a step
// reaches them, however little real time has passed.
//
// A client keeps its deadlines as uiclient::clock::time_point and waits with
// uiclient::poll_until(). Errors come back as from poll(): -1 with errno.
// Under a scenario poll_until() also tells the runner when it blocks and
// when it wakes, with the virtual time its deadline was compared with (see
// uiclient.h).
#pragma once

#include <poll.h>

#include <chrono>

namespace uiclient {

struct clock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<clock>;
    static constexpr bool is_steady = true;
    // Never goes back, also when the simulator's file cannot be read for a moment.
    static time_point now() noexcept;
    // True when it follows the simulator's virtual clock.
    static bool is_virtual() noexcept;
};

// poll() until deadline on uiclient::clock (time_point::max(): no deadline):
// the count of descriptors with events, 0 once the deadline has passed.
int poll_until(pollfd *fds, nfds_t count, clock::time_point deadline);

}  // namespace uiclient
