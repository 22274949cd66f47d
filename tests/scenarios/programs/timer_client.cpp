// SPDX-License-Identifier: GPL-2.0-only
// A client with one timer, as an application times a notice page: it puts up
// a page, arms 2 s on uiclient::clock, serves its connection with
// uiclient::poll_until until the timer fires, and then tells how long that
// took on its clock and on the wall clock. It names every key it gets, and
// whether the timer had fired. Run by virtual_timer.scenario.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <vector>

#include "uiclient.h"
#include "uiclient_clock.h"

namespace {

// Reads what has come and names the keys: "timer: key 1 before the timer".
bool read_keys(uiclient::client &ui, const char *when)
{
    std::vector<uiclient::event> events;
    const bool ok = !ui.read_events(events);
    for (const uiclient::event &e : events)
        if (e.kind == uiclient::event_kind::key)
            std::printf("timer: key %c %s the timer\n", e.key, when);
    std::fflush(stdout);
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    using namespace std::chrono;
    if (argc != 2) {
        std::fprintf(stderr, "usage: timer_client ROOT\n");
        return 2;
    }
    uiclient::client ui;
    if (std::error_code ec = ui.connect(uiclient::socket_path(argv[1]));
        ec || ui.text_page("disp\n<MWaiting\n")) {
        std::fprintf(stderr, "timer: cannot reach the server\n");
        return 1;
    }
    const uiclient::clock::time_point armed = uiclient::clock::now();
    const steady_clock::time_point wall = steady_clock::now();
    std::printf("timer: armed (%s clock)\n", uiclient::clock::is_virtual() ? "virtual" : "steady");
    std::fflush(stdout);
    pollfd connection{ui.fd(), POLLIN, 0};
    for (int ready; (ready = uiclient::poll_until(&connection, 1, armed + 2s)) != 0;)
        if ((ready < 0 && errno != EINTR) || (ready > 0 && !read_keys(ui, "before")))
            return 1;
    std::printf("timer: fired after %lld ms of its clock, %lld ms of the wall clock\n",
                static_cast<long long>(duration_cast<milliseconds>(uiclient::clock::now() - armed).count()),
                static_cast<long long>(duration_cast<milliseconds>(steady_clock::now() - wall).count()));
    std::fflush(stdout);
    if (ui.text_page("disp\n<MFired\n"))
        return 1;
    // Stays connected until the scenario stops it.
    while (uiclient::poll_until(&connection, 1, uiclient::clock::time_point::max()) >= 0 || errno == EINTR)
        if (!read_keys(ui, "after"))
            return 1;
    return 1;
}
