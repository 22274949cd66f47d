// SPDX-License-Identifier: GPL-2.0-only
// A listening UNIX stream socket for the tests' stand-in servers and devices.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/harness.h"
#include "uiclient_wire.h"

namespace test {

int listen_unix(const std::string &path, int backlog)
{
    sockaddr_un address;
    if (!uiclient::unix_address(path, address))
        return -1;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
        listen(fd, backlog) == 0)
        return fd;
    const int error = errno;
    if (fd >= 0)
        close(fd);
    errno = error;
    return -1;
}

}  // namespace test
