// SPDX-License-Identifier: GPL-2.0-only
// A datagram socket standing in for the system log.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/harness.h"
#include "uiclient_wire.h"

namespace test {

// Binds a non-blocking datagram socket at the given path; what is sent there queues in the kernel
// until take() empties the queue into strings, one per datagram.
LogSocket::LogSocket(const std::string &path)
    : fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0))
{
    sockaddr_un address;
    if (!uiclient::unix_address(path, address)) {
        ADD_FAILURE() << "socket path too long: " << path;
        return;
    }
    if (bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        ADD_FAILURE() << "bind " << path << ": " << std::strerror(errno);
}

LogSocket::~LogSocket()
{
    if (fd_ >= 0)
        close(fd_);
}

std::vector<std::string> LogSocket::take()
{
    std::vector<std::string> datagrams;
    std::vector<char> buf(1 << 16);
    // An empty datagram gives 0 and is kept as an empty string; with nothing queued the
    // non-blocking recv returns -1, which ends the loop.
    for (ssize_t n; (n = recv(fd_, buf.data(), buf.size(), 0)) >= 0;)
        datagrams.emplace_back(buf.data(), static_cast<size_t>(n));
    return datagrams;
}

}  // namespace test
