// SPDX-License-Identifier: MIT
// The reports to the scenario runner: one datagram each, "idle", "idle MS"
// or "busy". A UNIX datagram is in the runner's queue when sendto returns,
// so the runner sees "busy" before anything the wait's wake-up made the
// program read or send. The send blocks while that queue is full rather
// than lose a report.
#include "uiclient_idle.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>

#include "uiclient_wire.h"

namespace uiclient::idle {

namespace {

struct reporter {
    sockaddr_un address{};
    int fd = -1;  // -1: no runner to tell
};

reporter &shared_reporter()
{
    static reporter *const shared = [] {
        auto *r = new reporter;
        const char *path = std::getenv("UICLIENT_IDLE");
        if (path && *path && unix_address(path, r->address))
            r->fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        return r;
    }();
    return *shared;
}

void send_report(std::string_view text)
{
    const int saved = errno;
    const reporter &r = shared_reporter();
    while (r.fd >= 0 &&
           ::sendto(r.fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr *>(&r.address),
                    sizeof r.address) < 0 &&
           errno == EINTR) {
    }
    errno = saved;
}

}  // namespace

void report_idle(long long clock_ms)
{
    if (clock_ms < 0) {
        send_report("idle");
        return;
    }
    char text[32] = "idle ";
    const auto end = std::to_chars(text + 5, text + sizeof text, clock_ms).ptr;
    send_report(std::string_view(text, static_cast<std::size_t>(end - text)));
}

void report_busy() { send_report("busy"); }

}  // namespace uiclient::idle
