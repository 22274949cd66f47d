// SPDX-License-Identifier: GPL-2.0-only
// The test client of the server's socket, and the framing both ways.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/harness.h"
#include "uiclient_wire.h"

namespace test {
namespace {

constexpr size_t kHeader = 5;  // type byte and four length digits

// The length digits of a framed packet, or -1 when they are not four digits.
int packet_length(std::string_view header)
{
    int n = 0;
    for (char c : header.substr(1, 4)) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

}  // namespace

std::ostream &operator<<(std::ostream &os, const Packet &p)
{
    return os << "Packet{'" << p.type << "', \"" << p.payload << "\"}";
}

std::string frame_request(char cmd, std::string_view payload)
{
    std::string bytes;
    if (uiclient::frame_request(cmd, payload, bytes))
        ADD_FAILURE() << "a payload of " << payload.size() << " bytes cannot be framed";
    return bytes;
}

Client::Client(const std::string &socket_path)
{
    // Connected blocking, so that a full backlog waits for the server's accept.
    fd_ = uiclient::connect_unix(socket_path);
    if (fd_ < 0 && errno == ENAMETOOLONG)
        ADD_FAILURE() << "socket path too long: " << socket_path;
    if (fd_ >= 0)
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

Client::~Client() { close(); }

bool Client::connected() const { return fd_ >= 0; }

void Client::send(char cmd, std::string_view payload) { send_raw(frame_request(cmd, payload)); }

// Each request goes out in one write where the socket takes it, so that the
// server reads it whole.
void Client::send_raw(std::string_view bytes)
{
    ASSERT_TRUE(connected()) << "client not connected";
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd_, POLLOUT, 0};
            ASSERT_GT(poll(&p, 1, 5000), 0) << "the server does not take the request";
            continue;
        }
        ASSERT_GT(n, 0) << "send: " << std::strerror(errno);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void Client::read_available()
{
    if (fd_ < 0 || eof_)
        return;
    char buf[8192];
    for (;;) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            pending_.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // End of stream, or an error such as a reset: the server is gone.
        if (n == 0 || errno != EAGAIN)
            eof_ = true;
        return;
    }
}

std::vector<Packet> Client::packets()
{
    read_available();
    std::vector<Packet> out;
    while (pending_.size() >= kHeader) {
        int length = packet_length(pending_);
        if (length < 0) {
            ADD_FAILURE() << "malformed packet header: \"" << pending_.substr(0, kHeader) << "\"";
            pending_.clear();
            break;
        }
        if (pending_.size() < kHeader + static_cast<size_t>(length))
            break;
        out.push_back({pending_[0], pending_.substr(kHeader, static_cast<size_t>(length))});
        pending_.erase(0, kHeader + static_cast<size_t>(length));
    }
    return out;
}

std::vector<Packet> Client::wait_packets(size_t n, std::chrono::milliseconds timeout)
{
    std::vector<Packet> got;
    wait_until(
        [&] {
            for (Packet &p : packets())
                got.push_back(std::move(p));
            return got.size() >= n;
        },
        timeout);
    return got;
}

bool Client::closed()
{
    read_available();
    return eof_;
}

void Client::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

}  // namespace test
