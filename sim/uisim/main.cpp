// SPDX-License-Identifier: GPL-2.0-only
// uisim: the terminal simulator. Makes a terminal root with emulated devices,
// runs uisvr in it and lets a person watch and type.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "uisim/clock_driver.h"
#include "uisim/console.h"
#include "uisim/http_api.h"
#include "uisim/programs.h"
#include "uisim/scenario.h"
#include "uisim/supervisor.h"
#include "uisvr_version.h"

namespace {

void usage(FILE *out)
{
    std::fprintf(out,
                 "Usage: uisim [--root DIR] [--server PATH] [--virtual-time] [--http-port N | --no-http]\n"
                 "             [--no-demo]\n"
                 "       uisim --scenario FILE [--update] [--verbose] [--root DIR] [--server PATH]\n"
                 "  --root DIR       the terminal root (default: a new directory under /tmp,\n"
                 "                   removed at the end); the latest frame is DIR/frame.png\n"
                 "  --server PATH    the uisvr binary (default: %s)\n"
                 "  --virtual-time   start with the server's clock paused: it moves only with \"t MS\"\n"
                 "                   and the page's controls (without it uisim moves the server's\n"
                 "                   virtual clock in real time)\n"
                 "  --http-port N    the page and the HTTP API on http://127.0.0.1:N/ (default %d;\n"
                 "                   when that is taken, a free port; 0: a free port)\n"
                 "  --no-http        no page and no HTTP API\n"
                 "  --scenario FILE  run the scenario FILE and exit: 0 when every expectation\n"
                 "                   held, 1 when not (see docs/scenarios.md)\n"
                 "  --update         with --scenario: write the expected frames instead\n"
                 "  --verbose        with --scenario: print each step and the log as it comes\n"
                 "  --no-demo        do not run the demo client (default: %s --root DIR)\n"
                 "  --help           this text\n"
                 "  --version        the version\n\n%s",
                 uisim::default_server().c_str(), uisim::kDefaultHttpPort, uisim::default_demo().c_str(),
                 uisim::Console::syntax());
}

}  // namespace

int main(int argc, char **argv)
{
    uisim::SupervisorOptions options;
    options.server = uisim::default_server();
    options.demo = uisim::default_demo();
    options.icons = uisim::default_icons();
    uisim::HttpOptions http_options;
    http_options.fall_back = true;
    bool http = true;
    bool clock_paused = false;
    uisim::ScenarioOptions scenario;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--help") {
            usage(stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("uisim %s\n", UISVR_VERSION);
            return 0;
        } else if (arg == "--root" && has_value) {
            options.root = argv[++i];
        } else if (arg == "--server" && has_value) {
            options.server = argv[++i];
        } else if (arg == "--virtual-time") {
            clock_paused = true;
        } else if (arg == "--http-port" && has_value) {
            std::string port = argv[++i];
            size_t used = 0;
            try {
                http_options.port = std::stoi(port, &used);
            } catch (const std::exception &) {
            }
            if (used != port.size() || http_options.port < 0 || http_options.port > 65535) {
                std::fprintf(stderr, "uisim: --http-port takes a port number 0..65535, not %s\n",
                             port.c_str());
                return 2;
            }
            http_options.fall_back = false;
        } else if (arg == "--no-http") {
            http = false;
        } else if (arg == "--scenario" && has_value) {
            scenario.file = argv[++i];
        } else if (arg == "--update") {
            scenario.update = true;
        } else if (arg == "--verbose") {
            scenario.verbose = true;
        } else if (arg == "--no-demo") {
            options.demo.clear();
        } else {
            std::fprintf(stderr, "uisim: unknown or incomplete option %s\n\n", argv[i]);
            usage(stderr);
            return 2;
        }
    }
    // The server always runs on the virtual clock: uisim moves it, in real
    // time unless paused, so that the page can pause it and fast-forward.
    options.virtual_time = true;
    try {
        if (!scenario.file.empty()) {
            // A scenario starts the programs it tests itself.
            options.demo.clear();
            uisim::Supervisor supervisor(options);
            return uisim::run_scenario(supervisor, scenario);
        }
        uisim::Supervisor supervisor(options);
        uisim::Console console(supervisor);
        uisim::ClockDriver clock(supervisor, !clock_paused);
        std::unique_ptr<uisim::HttpApi> page;
        if (http) {
            page = std::make_unique<uisim::HttpApi>(supervisor, clock, http_options);
            std::printf("page http://127.0.0.1:%d/\n", page->port());
            std::fflush(stdout);
        }
        supervisor.run();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
