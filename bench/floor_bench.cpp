// SPDX-License-Identifier: GPL-2.0-only
// The floor of the round trip: what e2e_bench roundtrip passes between the
// processes, with nothing drawn and nothing else done. Three processes:
//
//   client  sends "L"+"G" (12 bytes) and waits for the 23-byte "I" packet
//   server  reads them, sends the frame's four device requests (area, start
//           line, mode, the 61,440-byte frame: 61,524 bytes) in one sendmsg,
//           reads their four replies, sends the packet
//   device  reads the requests and answers those it has whole in one send
//
// each with blocking calls on a socket pair, so that its figures are what the
// kernel alone costs on this machine and this load.
//
//   floor_bench roundtrip N   N sequential round trips after 50 of warm-up
//
// Prints one line as e2e_bench roundtrip does:
// "floor trips=N per_s=... median_us=... p99_us=...".
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <vector>

#include "platform/device_protocol.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr size_t kRequestBytes = 12;  // "L000259" and "G0000"
constexpr char kPacket[] = "I0018disp\n<MNumber\n<i2\n";
constexpr size_t kPacketBytes = sizeof kPacket - 1;
constexpr size_t kFrameBytes = 61440;
constexpr int kWarmUp = 50;

[[noreturn]] void fail(const char *what)
{
    std::perror(what);
    std::exit(1);
}

// Reads exactly length bytes; false at the end of the stream.
bool read_exactly(int fd, void *data, size_t length)
{
    for (char *p = static_cast<char *>(data); length > 0;) {
        const ssize_t n = recv(fd, p, length, 0);
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

void send_exactly(int fd, const void *data, size_t length)
{
    for (const char *p = static_cast<const char *>(data); length > 0;) {
        const ssize_t n = send(fd, p, length, MSG_NOSIGNAL);
        if (n <= 0)
            fail("send");
        p += n;
        length -= static_cast<size_t>(n);
    }
}

// The server: each request pair answered with the frame's exchange and the packet.
void serve(int client, int device)
{
    dev_request_header headers[] = {{DEV_OP_IOCTL_PTR, 161, 0, 16},
                                    {DEV_OP_IOCTL_PTR, 8, 0, 4},
                                    {DEV_OP_IOCTL_INT, 12, 1, 0},
                                    {DEV_OP_WRITE, 0, 0, kFrameBytes}};
    int32_t area[4] = {0, 159, 0, 127};
    int32_t start = 0;
    std::vector<unsigned char> frame(kFrameBytes, 0x2a);
    char request[kRequestBytes];
    dev_reply replies[4];
    while (read_exactly(client, request, sizeof request)) {
        iovec parts[] = {{&headers[0], sizeof headers[0]}, {area, sizeof area},
                         {&headers[1], sizeof headers[1]}, {&start, sizeof start},
                         {&headers[2], sizeof headers[2]}, {&headers[3], sizeof headers[3]},
                         {frame.data(), frame.size()}};
        msghdr msg{};
        msg.msg_iov = parts;
        msg.msg_iovlen = std::size(parts);
        while (msg.msg_iovlen > 0) {
            const ssize_t n = sendmsg(device, &msg, MSG_NOSIGNAL);
            if (n <= 0)
                fail("sendmsg");
            for (size_t sent = static_cast<size_t>(n); sent > 0;) {
                const size_t part = std::min(sent, msg.msg_iov->iov_len);
                msg.msg_iov->iov_base = static_cast<char *>(msg.msg_iov->iov_base) + part;
                msg.msg_iov->iov_len -= part;
                sent -= part;
                if (msg.msg_iov->iov_len == 0) {
                    ++msg.msg_iov;
                    --msg.msg_iovlen;
                }
            }
        }
        if (!read_exactly(device, replies, sizeof replies))
            fail("the device's replies");
        send_exactly(client, kPacket, kPacketBytes);
    }
}

// The device: every request it has whole answered, all in one send.
void answer(int server)
{
    std::vector<unsigned char> input(1 << 17);
    size_t have = 0;
    for (;;) {
        const ssize_t n = recv(server, input.data() + have, input.size() - have, 0);
        if (n <= 0)
            return;
        have += static_cast<size_t>(n);
        std::vector<dev_reply> replies;
        size_t used = 0;
        for (dev_request_header h; have - used >= sizeof h;) {
            std::memcpy(&h, input.data() + used, sizeof h);
            if (have - used < sizeof h + h.length)
                break;
            used += sizeof h + h.length;
            replies.push_back({h.op == DEV_OP_WRITE ? static_cast<int>(h.length) : 0, 0});
        }
        std::memmove(input.data(), input.data() + used, have - used);
        have -= used;
        if (!replies.empty())
            send_exactly(server, replies.data(), replies.size() * sizeof replies[0]);
    }
}

// Runs body in a child process, the descriptors it does not use closed first.
template <class Body>
pid_t spawn(std::initializer_list<int> unused, Body body)
{
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        for (int fd : unused)
            close(fd);
        body();
        _exit(0);
    }
    return pid;
}

long long quantile(const std::vector<long long> &sorted, double q)
{
    return sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1))];
}

int roundtrip(int trips)
{
    int client_server[2], server_device[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client_server) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, server_device) != 0)
        fail("socketpair");
    const pid_t device =
        spawn({client_server[0], client_server[1], server_device[0]}, [&] { answer(server_device[1]); });
    const pid_t server =
        spawn({client_server[0], server_device[1]}, [&] { serve(client_server[1], server_device[0]); });
    close(client_server[1]);
    close(server_device[0]);
    close(server_device[1]);

    const int client = client_server[0];
    const char request[] = "L000259G0000";
    char packet[kPacketBytes];
    std::vector<long long> samples;
    steady::duration measured{};
    for (int i = 0; i < kWarmUp + trips; ++i) {
        const auto start = steady::now();
        send_exactly(client, request, kRequestBytes);
        if (!read_exactly(client, packet, sizeof packet))
            fail("the server's packet");
        const auto took = steady::now() - start;
        if (i < kWarmUp)
            continue;
        measured += took;
        samples.push_back(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
    }
    close(client);
    waitpid(server, nullptr, 0);
    waitpid(device, nullptr, 0);

    std::sort(samples.begin(), samples.end());
    std::printf("floor trips=%d", trips);
    if (trips > 0)
        std::printf(" per_s=%.0f median_us=%lld p99_us=%lld",
                    trips / std::chrono::duration<double>(measured).count(), quantile(samples, 0.5),
                    quantile(samples, 0.99));
    std::printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (argc == 3 && std::strcmp(argv[1], "roundtrip") == 0)
        return roundtrip(std::atoi(argv[2]));
    std::fprintf(stderr, "usage: floor_bench roundtrip N\n");
    return 2;
}
