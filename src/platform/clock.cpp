// SPDX-License-Identifier: GPL-2.0-only
// The framework clock (CLOCK_MONOTONIC, or the virtual clock of
// --virtual-time), blocking sleeps, and the clock protocol served on
// DIR/run/clock: text lines "advance N", "now" and "settle", each answered
// "now T".
#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/app.h"
#include "platform/framework.h"
#include "platform/test_hooks.h"

namespace {

constexpr char log_module[] = "clock";

constexpr size_t max_line = 256;  // a longer line is an error and ends the connection
constexpr size_t max_advance_digits = 15;
// "settle" stops after this many passes of the loop even if something is
// still ready: a client that sends without end cannot hold the reply.
constexpr int max_settle_passes = 100000;

long long virtual_now;  // ms

struct clock_client {
    int fd;
    std::string pending;  // bytes after the last complete line
};

int clock_listen_fd = -1;
std::vector<std::unique_ptr<clock_client>> clock_clients;

void clock_serve(void *context, int events);
void clock_accept(void *context, int events);

bool is_clock_callback(sock_callback callback) { return callback == clock_serve || callback == clock_accept; }

// Serves everything else that is ready until nothing is: each client's
// requests sent so far carried out, what they queued written as far as the
// client's socket takes it, the keys read. Clock requests wait, or they
// would be answered out of turn.
void settle()
{
    for (int pass = 0; pass < max_settle_passes && platform::loop_pass_without(is_clock_callback) > 0;
         ++pass) {
    }
}

void client_close(clock_client *client)
{
    unregister_sock(client->fd, client, clock_serve);
    close(client->fd);
    std::erase_if(clock_clients, [client](const auto &c) { return c.get() == client; });
}

std::string now_reply() { return "now " + std::to_string(app_now_ms()) + "\n"; }

std::string answer(std::string_view line)
{
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    if (line == "now")
        return now_reply();
    if (line == "settle") {
        settle();
        return now_reply();
    }
    constexpr std::string_view advance = "advance ";
    if (!line.starts_with(advance))
        return "error unknown command (advance N, now or settle)\n";
    std::string_view digits = line.substr(advance.size());
    if (digits.empty() || digits.size() > max_advance_digits ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return "error advance needs whole milliseconds\n";
    app_advance(std::stoll(std::string(digits)));
    return now_reply();
}

// Answers every complete line received so far. False when the connection is to end.
bool serve_lines(clock_client *client)
{
    size_t end;
    while ((end = client->pending.find('\n')) != std::string::npos) {
        std::string reply = answer(std::string_view(client->pending).substr(0, end));
        client->pending.erase(0, end + 1);
        ssize_t sent = send(client->fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent != static_cast<ssize_t>(reply.size()))
            return false;
    }
    if (client->pending.size() <= max_line)
        return true;
    constexpr std::string_view too_long = "error line too long\n";
    send(client->fd, too_long.data(), too_long.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return false;
}

void clock_serve(void *context, int events)
{
    auto *client = static_cast<clock_client *>(context);
    if (events & APP_READABLE) {
        char buf[512];
        ssize_t n = read(client->fd, buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (n > 0) {
            client->pending.append(buf, static_cast<size_t>(n));
            if (serve_lines(client))
                return;
        }
    } else if (!(events & APP_HANGUP)) {
        return;
    }
    client_close(client);
}

void clock_accept(void *, int events)
{
    if (!(events & APP_READABLE))
        return;
    int fd = accept4(clock_listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        UI_LOG(LOG_SYS_ERROR, "SYS ERROR: %m");
        if (errno == EMFILE || errno == ENFILE)
            app_shed_connection(clock_listen_fd);
        return;
    }
    auto client = std::make_unique<clock_client>(clock_client{fd, {}});
    register_sock(fd, APP_READABLE, client.get(), clock_serve);
    clock_clients.push_back(std::move(client));
}

}  // namespace

void platform::clock_start()
{
    clock_stop();
    virtual_now = 0;
    if (!config.virtual_time)
        return;
    clock_listen_fd = unix_listen(-1, "/run/clock");
    if (clock_listen_fd >= 0)
        register_sock(clock_listen_fd, APP_READABLE, nullptr, clock_accept);
}

void platform::clock_stop()
{
    while (!clock_clients.empty())
        client_close(clock_clients.back().get());
    if (clock_listen_fd < 0)
        return;
    unregister_sock(clock_listen_fd, nullptr, clock_accept);
    unix_unlisten(clock_listen_fd);
    clock_listen_fd = -1;
}

long long platform::monotonic_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

long long platform::clock_now_ns() { return config.virtual_time ? virtual_now * 1000000 : monotonic_ns(); }

long long app_now_ms(void) { return platform::clock_now_ns() / 1000000; }

void app_gettime(struct timeval *tv)
{
    long long us = platform::clock_now_ns() / 1000;
    tv->tv_sec = static_cast<time_t>(us / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
}

void app_sleep(unsigned seconds)
{
    if (platform::config.virtual_time) {
        virtual_now += seconds * 1000LL;
        return;
    }
    timespec left{static_cast<time_t>(seconds), 0};
    while (nanosleep(&left, &left) < 0 && errno == EINTR) {
    }
}

long long app_advance(long long ms)
{
    if (!platform::config.virtual_time)
        return app_now_ms();
    // Expiries are in nanoseconds: the clock stops where they would overflow
    // (some 290 years).
    constexpr long long max_ms = LLONG_MAX / 1000000 - INT_MAX;
    long long target = virtual_now + std::clamp(ms, 0LL, std::max(0LL, max_ms - virtual_now));
    for (long long due; (due = platform::timer_next_due_ns()) <= target * 1000000;) {
        // A callback that slept may have moved the clock past this expiry.
        virtual_now = std::max(virtual_now, due / 1000000);
        platform::timer_run_next(target * 1000000);
    }
    virtual_now = std::max(virtual_now, target);
    return virtual_now;
}
