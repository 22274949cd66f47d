// SPDX-License-Identifier: GPL-2.0-only
// The protocol tap's channel: one datagram per record, sent without waiting
// to the UNIX datagram socket named by --tap. The reader binds it; while it
// is missing or full, records are dropped, never queued, so that the tap can
// never hold up the loop.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/app.h"
#include "platform/framework.h"

namespace {

int tap_fd = -1;
sockaddr_un tap_address;

}  // namespace

void platform::tap_channel_start()
{
    tap_channel_stop();
    if (!config.debug_protocol || !unix_address(config.tap, &tap_address))
        return;
    tap_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

void platform::tap_channel_stop()
{
    if (tap_fd >= 0)
        close(tap_fd);
    tap_fd = -1;
}

bool app_tap_enabled(void) { return tap_fd >= 0; }

bool app_tap_send(const char *record, size_t length)
{
    // Not connected: a reader that binds the path again later is found by the next record.
    return sendto(tap_fd, record, length, MSG_DONTWAIT | MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr *>(&tap_address),
                  sizeof tap_address) == static_cast<ssize_t>(length);
}
