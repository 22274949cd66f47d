// SPDX-License-Identifier: GPL-2.0-only
// The framework started on an emulated terminal, the way the server runs
// under the simulator: for benchmarks that run the server's code in this
// process. Requests are not recorded, so long runs do not grow.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_pages.h"
#include "core/uisvr.h"
#include "emu/terminal.h"
#include "platform/test_hooks.h"

struct bench_root {
    emu::Terminal term{[] {
        emu::TerminalOptions options;
        options.record_requests = false;
        return options;
    }()};
    // app_init may keep pointers into argv: they live as long as this does.
    std::vector<std::string> args;
    std::vector<char *> argv;

    // The framework logs levels 1 to log_level; the default 0 logs nothing.
    explicit bench_root(int log_level = 0)
        : args{"uisvr", "--root", term.root(), "--virtual-time", "--log-level", std::to_string(log_level)}
    {
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        app_init(static_cast<int>(args.size()), argv.data(), 0, "uisvr");
    }
};

// The server as uisvr_init() builds it on the emulated terminal, with one
// client, whose packets are read and dropped.
struct bench_server {
    bench_root root;
    emu::Terminal &term = root.term;
    int client = -1;
    std::vector<char> sink = std::vector<char>(1 << 16);

    explicit bench_server(int log_level = 0) : root(log_level)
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
    }
};
