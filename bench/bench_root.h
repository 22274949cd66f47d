// SPDX-License-Identifier: GPL-2.0-only
// The framework started on an emulated terminal, the way the server runs
// under the simulator: for benchmarks that run the server's code in this
// process, with the protocol tap on or off. Requests are not recorded, so
// long runs do not grow.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <memory>
#include <string>
#include <vector>

#include "bench_pages.h"
#include "core/uisvr.h"
#include "emu/terminal.h"
#include "main/startup.h"
#include "platform/test_hooks.h"
#include "uiclient_wire.h"

enum class tap_mode { off, on };

// A reader bound at the tap's path, as the simulator keeps one: the records
// are read and dropped between measured steps, so that none is lost to a full
// queue (a record dropped costs less than one sent).
struct tap_reader {
    std::string path;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::vector<char> sink = std::vector<char>(1 << 20);

    explicit tap_reader(std::string at) : path(std::move(at))
    {
        sockaddr_un address{};
        unlink(path.c_str());
        // A tap without its reader would measure records sent nowhere.
        if (fd < 0 || !uiclient::unix_address(path, address) ||
            bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            std::perror(("tap reader at " + path).c_str());
            std::exit(1);
        }
        // Room for the largest records of a batch of requests.
        const int size = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ~tap_reader()
    {
        close(fd);
        unlink(path.c_str());
    }
    // Drops the records that have arrived.
    void drain()
    {
        while (recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
        }
    }
};

struct bench_root {
    emu::Terminal term{[] {
        emu::TerminalOptions options;
        options.record_requests = false;
        return options;
    }()};
    std::unique_ptr<tap_reader> tap;
    // app_init may keep pointers into argv: they live as long as this does.
    std::vector<std::string> args;
    std::vector<char *> argv;

    // The framework logs levels 1 to log_level; the default 0 logs nothing.
    explicit bench_root(int log_level = 0, tap_mode mode = tap_mode::off)
        : args{"uisvr", "--root", term.root(), "--virtual-time", "--log-level", std::to_string(log_level)}
    {
        if (mode == tap_mode::on) {
            tap = std::make_unique<tap_reader>(term.path("tap"));
            args.insert(args.end(), {"--debug", "protocol", "--tap", tap->path});
        }
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        app_init(static_cast<int>(args.size()), argv.data(), 0, "uisvr");
    }
    void drain_tap()
    {
        if (tap)
            tap->drain();
    }
};

// The server as uisvr_init() builds it on the emulated terminal, with one
// client, whose packets are read and dropped.
struct bench_server {
    bench_root root;
    emu::Terminal &term = root.term;
    int client = -1;
    std::vector<char> sink = std::vector<char>(1 << 16);

    explicit bench_server(int log_level = 0, tap_mode mode = tap_mode::off) : root(log_level, mode)
    {
        uisvr_init();
        client = uiclient::connect_unix(term.path("tmp/uisvr.0"));
        settle();
    }
    uisvr_rec *record() { return static_cast<uisvr_rec *>(app_context_of(uisvr_listen_callback)); }
    // One request on its way to the server, not yet read by it.
    void write_request(char cmd, const std::string &payload)
    {
        std::string bytes = bench::frame(cmd, payload);
        [[maybe_unused]] ssize_t n = write(client, bytes.data(), bytes.size());
    }
    // One request, carried out.
    void send(char cmd, const std::string &payload)
    {
        write_request(cmd, payload);
        settle();
    }
    // Runs the loop until nothing is ready.
    void pump()
    {
        while (app_run_once(0) > 0) {
        }
    }
    void drain()
    {
        while (recv(client, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
        }
    }
    void settle()
    {
        pump();
        drain();
        root.drain_tap();
    }
};
