// SPDX-License-Identifier: GPL-2.0-only
// uisim: the terminal simulator. Makes a terminal root with emulated devices,
// runs uisvr in it and lets a person watch and type.
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tool_options.h"
#include "uisim/apps.h"
#include "uisim/clock_driver.h"
#include "uisim/console.h"
#include "uisim/http_api.h"
#include "uisim/programs.h"
#include "uisim/scenario.h"
#include "uisim/supervisor.h"
#include "uisvr_version.h"

namespace {

constexpr const char *usage_head =
    "Usage: uisim [--root DIR] [--server PATH] [--virtual-time] [--http-port N | --no-http]\n"
    "             [--no-demo] [--app 'CMD ...']...\n"
    "       uisim --scenario FILE [--update] [--verbose] [--junit FILE] [--report DIR]\n"
    "             [--root DIR] [--server PATH]\n";

// What the options ask for, filled in by the option table.
struct invocation {
    uisim::SupervisorOptions supervisor;
    uisim::HttpOptions http_options;
    bool http = true;
    bool clock_paused = false;
    uisim::ScenarioOptions scenario;
    std::vector<std::vector<std::string>> apps;
    bool help = false;
    bool version = false;
};

// An option's handler that sets a flag.
std::function<std::string(const std::string &)> sets(bool &flag, bool value = true)
{
    return [&flag, value](const std::string &) {
        flag = value;
        return std::string();
    };
}

// An option's handler that stores its value.
std::function<std::string(const std::string &)> stores(std::string &field)
{
    return [&field](const std::string &value) {
        field = value;
        return std::string();
    };
}

std::string set_http_port(uisim::HttpOptions &http, const std::string &port)
{
    size_t used = 0;
    int number = -1;
    try {
        number = std::stoi(port, &used);
    } catch (const std::exception &) {
    }
    if (used != port.size() || number < 0 || number > 65535)
        return "--http-port takes a port number 0..65535, not " + port;
    http.port = number;
    http.fall_back = false;
    return {};
}

uitools::tool_options option_table(invocation &inv)
{
    return {
        {"--root", "DIR",
         "the terminal root (default: a new directory under /tmp,\nremoved at the end); the latest frame is "
         "DIR/frame.png",
         stores(inv.supervisor.root)},
        {"--server", "PATH", "the uisvr binary (default: " + uisim::default_server() + ")",
         stores(inv.supervisor.server)},
        {"--virtual-time", nullptr,
         "start with the server's clock paused: it moves only with \"t MS\"\nand the page's controls "
         "(without "
         "it uisim moves the server's\nvirtual clock in real time)",
         sets(inv.clock_paused)},
        {"--http-port", "N",
         "the page and the HTTP API on http://127.0.0.1:N/ (default " +
             std::to_string(uisim::kDefaultHttpPort) + ";\nwhen that is taken, a free port; 0: a free port)",
         [&inv](const std::string &port) { return set_http_port(inv.http_options, port); }},
        {"--no-http", nullptr, "no page and no HTTP API", sets(inv.http, false)},
        {"--scenario", "FILE",
         "run the scenario FILE and exit: 0 when every expectation\nheld, 1 when not (see docs/scenarios.md)",
         stores(inv.scenario.file)},
        {"--update", nullptr, "with --scenario: write the expected frames instead",
         sets(inv.scenario.update)},
        {"--verbose", nullptr, "with --scenario: print each step and the log as it comes",
         sets(inv.scenario.verbose)},
        {"--junit", "FILE", "with --scenario: write a JUnit XML report to FILE", stores(inv.scenario.junit)},
        {"--report", "DIR",
         "with --scenario: write DIR/index.html, every step with the\nframe after it, and the frames as PNGs",
         stores(inv.scenario.report)},
        {"--no-demo", nullptr,
         "do not run the demo client (default: " + uisim::default_demo() + " --root DIR)",
         [&inv](const std::string &) {
             inv.supervisor.demo.clear();
             return std::string();
         }},
        {"--app", "'CMD ...'",
         "run the app under test beside the server, as a scenario's\n\"run\" step does ({root} is the "
         "terminal root), on the\n"
         "server's virtual clock, and again after each reboot;\nrepeatable",
         [&inv](const std::string &command) { return uisim::add_app(inv.apps, command); }},
        {"--help", nullptr, "this text", sets(inv.help)},
        {"--version", nullptr, "the version", sets(inv.version)},
    };
}

}  // namespace

int main(int argc, char **argv)
{
    invocation inv;
    inv.supervisor.server = uisim::default_server();
    inv.supervisor.demo = uisim::default_demo();
    inv.supervisor.icons = uisim::default_icons();
    inv.http_options.fall_back = true;
    const uitools::tool_options table = option_table(inv);
    // uisim takes no arguments but its options, as the server.
    if (const int rest = uitools::parse_tool_options(argc, argv, "uisim", table); rest < argc)
        uitools::tool_usage_error("uisim", std::string("unknown option '") + argv[rest] + "'");
    if (!inv.apps.empty() && !inv.scenario.file.empty())
        uitools::tool_usage_error("uisim",
                                  "--app is for the page; a scenario starts its programs with \"run\"");
    if (inv.help) {
        std::printf("%s%s\n%s", usage_head, uitools::tool_options_help(table, 16).c_str(),
                    uisim::Console::syntax());
        return 0;
    }
    if (inv.version) {
        std::printf("uisim %s\n", UISVR_VERSION);
        return 0;
    }
    uisim::SupervisorOptions &options = inv.supervisor;
    uisim::ScenarioOptions &scenario = inv.scenario;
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
        uisim::ClockDriver clock(supervisor, !inv.clock_paused);
        uisim::Apps apps(supervisor, std::move(inv.apps));
        inv.http_options.app_steps = apps.run_steps();
        std::unique_ptr<uisim::HttpApi> page;
        if (inv.http) {
            page = std::make_unique<uisim::HttpApi>(supervisor, clock, inv.http_options);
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
