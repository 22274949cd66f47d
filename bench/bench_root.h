// SPDX-License-Identifier: GPL-2.0-only
// The framework started on an emulated terminal, the way the server runs
// under the simulator: for benchmarks that run the server's code in this
// process. Requests are not recorded, so long runs do not grow.
#pragma once

#include <string>
#include <vector>

#include "emu/terminal.h"
#include "platform/app.h"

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
