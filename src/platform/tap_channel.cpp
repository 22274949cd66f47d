// SPDX-License-Identifier: GPL-2.0-only
// The protocol tap's channel: one datagram per record, sent without waiting
// to the UNIX datagram socket named by --tap, and only to a socket that the
// server's own user or root has bound (the records hold page text and typed
// digits). The path is checked when the channel connects, not per record:
// the file at the path, not followed if it is a link, is opened without being
// read (O_PATH), checked with fstat, and connected to through that descriptor
// (/proc/self/fd/N), so a path replaced after the check cannot take the
// connection. A connected socket stays bound to its reader whatever becomes
// of the path; once a send finds the reader gone, the path is checked and
// connected again. While there is no reader, or the one there is refused or
// full, records are dropped, never queued: the tap never holds up the loop.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/app.h"
#include "platform/framework.h"

namespace {

constexpr char log_module[] = "tap";

int tap_fd = -1;
bool tap_connected;
std::string refusal;  // why the path was refused when it was last looked at; empty: it was not

// Why the file open at fd may not have the records; empty when it may.
std::string refusal_of(int fd)
{
    struct stat st;
    if (fstat(fd, &st) < 0)
        return std::strerror(errno);
    if (S_ISLNK(st.st_mode))
        return "a symbolic link, not followed";
    if (!S_ISSOCK(st.st_mode))
        return "not a socket";
    if (st.st_uid != geteuid() && st.st_uid != 0)
        return "a socket of uid " + std::to_string(st.st_uid) + ", neither this server's user nor root";
    return {};
}

// One line when the path is refused or refused for another reason, and one
// when it is connected after a refusal; none per record.
void note_refusal(std::string reason)
{
    if (reason == refusal)
        return;
    if (reason.empty())
        UI_LOG(LOG_INFO, "tap %s: connected", platform::config.tap.c_str());
    else
        UI_LOG(LOG_FAILED, "FAILED: tap %s: %s: records dropped", platform::config.tap.c_str(),
               reason.c_str());
    refusal = std::move(reason);
}

// Connects the channel to the socket at the path if it may have the records.
// No file there, or a socket nobody reads (the reader went away without
// removing it), is only no reader: nothing is logged.
bool tap_connect()
{
    const int file = open(platform::config.tap.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) {
        if (errno != ENOENT)
            note_refusal(std::strerror(errno));
        return false;
    }
    std::string reason = refusal_of(file);
    sockaddr_un checked;
    if (reason.empty() && platform::unix_address("/proc/self/fd/" + std::to_string(file), &checked)) {
        if (connect(tap_fd, reinterpret_cast<const sockaddr *>(&checked), sizeof checked) == 0)
            tap_connected = true;
        else if (errno == ENOENT)
            reason = "no /proc to connect through to the socket checked";
        else if (errno != ECONNREFUSED)
            reason = std::strerror(errno);
    }
    close(file);
    if (tap_connected || !reason.empty())
        note_refusal(std::move(reason));
    return tap_connected;
}

bool tap_send_connected(const char *record, size_t length)
{
    if (send(tap_fd, record, length, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(length))
        return true;
    // A full queue keeps its reader; any other failure means it is gone.
    if (errno != EAGAIN && errno != EWOULDBLOCK)
        tap_connected = false;
    return false;
}

}  // namespace

void platform::tap_channel_start()
{
    tap_channel_stop();
    sockaddr_un address;
    if (!config.debug_protocol || !unix_address(config.tap, &address))
        return;
    tap_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

void platform::tap_channel_stop()
{
    if (tap_fd >= 0)
        close(tap_fd);
    tap_fd = -1;
    tap_connected = false;
    refusal.clear();
}

bool app_tap_enabled(void) { return tap_fd >= 0; }

bool app_tap_send(const char *record, size_t length)
{
    if (tap_connected && tap_send_connected(record, length))
        return true;
    // Not connected, or the reader went away: a reader bound at the path since
    // has this record.
    return !tap_connected && tap_connect() && tap_send_connected(record, length);
}
