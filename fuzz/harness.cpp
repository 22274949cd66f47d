// SPDX-License-Identifier: GPL-2.0-only
// The fuzz targets' shared set-up: one emulated terminal, the framework on
// its root with the virtual clock, the in-process server and its clients.
#include "harness.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "core/uisvr.h"
#include "display/vk_window.h"
#include "display/window.h"
#include "main/startup.h"
#include "platform/device.h"
#include "platform/test_hooks.h"
#include "power/bl.h"
#include "uiclient_wire.h"

namespace fuzz {
namespace {

// Far more rounds than any input needs; reaching them means a callback that
// keeps itself ready for ever, which is a fault of the server.
constexpr int kPumpLimit = 100000;
// Rounds of pump-and-retry while the client's socket is full.
constexpr int kSendLimit = 10000;

const std::vector<std::pair<std::string, std::string>> kSettings = {
    {"SIP_LOCAL_PHONE_NUM", "2000"}, {"UPTIME_COUNTER", "0"}, {"BOOT_CYCLE_COUNTER", "0"}};

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "fuzz harness: %s\n", what);
    abort();
}

}  // namespace

emu::Terminal &terminal()
{
    // Destroyed at exit, which removes the root.
    static const std::unique_ptr<emu::Terminal> term = [] {
        emu::TerminalOptions options;
        options.partition_size = 16 * 4096;  // holds the settings entry; quick to erase
        options.record_requests = false;
        return std::make_unique<emu::Terminal>(options);
    }();
    return *term;
}

void start_framework()
{
    // app_init may keep pointers into argv: the strings live for the process.
    static std::vector<std::string> args = {"uisvr", "--root", terminal().root(), "--virtual-time"};
    static std::vector<char *> argv;
    static const bool started = [] {
        for (std::string &arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        app_init(static_cast<int>(args.size()), argv.data(), 0, "uisvr");
        return true;
    }();
    (void)started;
}

// The device behind fd (opened with dev_open) replaced by /dev/null.
static void to_null(int &fd)
{
    if (fd < 0)
        return;
    dev_close(fd);
    fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
}

void start_display()
{
    static const bool started = [] {
        start_framework();
        vk_windows_init();
        to_null(oled_fd);
        return true;
    }();
    (void)started;
}

// The server record lives for the process; held here, it stays reachable for
// the leak check at exit, after the framework's watch list is gone.
static uisvr_rec *server_record;

void start_server()
{
    static const bool started = [] {
        start_framework();
        if (uisvr_init() != 0)
            fail("uisvr_init failed");
        server_record = static_cast<uisvr_rec *>(app_context_of(uisvr_listen_callback));
        to_null(oled_fd);
        to_null(bl_fd);
        pump();
        return true;
    }();
    (void)started;
}

void pump()
{
    for (int round = 0; round < kPumpLimit; ++round)
        if (app_run_once(0) == 0)
            return;
    fail("the event loop is still busy after 100000 rounds");
}

void advance(long long ms)
{
    app_advance(ms);
    pump();
}

Client::Client() { connect_socket(); }

Client::~Client() { close_socket(); }

void Client::connect_socket()
{
    fd_ = uiclient::connect_unix(terminal().path("tmp/uisvr.0"), SOCK_NONBLOCK);
    if (fd_ < 0)
        fail("cannot connect to the server");
    pump();
}

void Client::close_socket()
{
    if (fd_ < 0)
        return;
    close(fd_);
    fd_ = -1;
    pump();
}

void Client::reconnect()
{
    close_socket();
    connect_socket();
}

bool Client::drain()
{
    char buf[8192];
    while (fd_ >= 0) {
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        return false;  // end of stream or reset: the server closed us
    }
    return false;
}

bool Client::send(std::string_view bytes)
{
    for (int round = 0; !bytes.empty(); ++round) {
        if (round > kSendLimit)
            fail("the server stopped reading its client");
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        pump();
        if (!drain())
            return false;
    }
    return true;
}

bool Client::request(char cmd, std::string_view payload)
{
    std::string bytes;
    if (uiclient::frame_request(cmd, payload, bytes))
        fail("request payload longer than four digits can say");
    return send(bytes);
}

void restore_settings()
{
    if (!getsyscfg("SIP_LOCAL_PHONE_NUM"))
        terminal().write_settings(kSettings);
}

std::string_view Input::bytes(size_t n)
{
    n = std::min(n, left());
    std::string_view taken(reinterpret_cast<const char *>(data_) + pos_, n);
    pos_ += n;
    return taken;
}

}  // namespace fuzz
