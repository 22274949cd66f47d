// SPDX-License-Identifier: MIT
// Request framing and the UNIX socket helpers.
#include "uiclient_wire.h"

#include <cerrno>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include "uiclient.h"

namespace uiclient {

// The request is built in a local string, so a refused payload leaves out as it was, and payload
// may even be a view of out's own bytes.
std::error_code frame_request(char command, std::string_view payload, std::string &out)
{
    std::string framed;
    if (auto ec = append_request(command, payload, framed))
        return ec;
    out = std::move(framed);
    return {};
}

std::error_code append_request(char command, std::string_view payload, std::string &batch)
{
    // This test comes before anything is added to batch, so a failure cannot leave half a request
    // in it.
    if (payload.size() > max_payload)
        return errc::payload_too_long;
    // Four digits and snprintf's terminating zero, which append leaves behind: a payload of 5
    // bytes gives "0005".
    char digits[5];
    std::snprintf(digits, sizeof digits, "%04zu", payload.size());
    batch += command;
    batch.append(digits, 4);
    batch.append(payload);
    return {};
}

bool unix_address(std::string_view path, sockaddr_un &address)
{
    address = {};
    address.sun_family = AF_UNIX;
    // A path that fills sun_path exactly is refused too; the zero after a shorter one comes from
    // clearing address above.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        errno = path.empty() ? EINVAL : ENAMETOOLONG;
        return false;
    }
    path.copy(address.sun_path, path.size());
    return true;
}

int connect_unix(std::string_view path, int flags)
{
    sockaddr_un address;
    if (!unix_address(path, address))
        return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (fd < 0)
        return -1;
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } while (rc < 0 && errno == EINTR);
    // An interrupted connect goes on in the background; the retry finds it made.
    if (rc < 0 && errno != EISCONN) {
        // close may change errno, and the caller needs connect's error.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace uiclient
