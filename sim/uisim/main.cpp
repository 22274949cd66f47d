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

// Turns the command line into one invocation and runs what it describes. main fills in the
// defaults, option_table binds a handler to each option that writes into that invocation, and a
// loop parses options and loose words in turn. After the usage checks, --help and --version print
// and return. Scenario paths lead to run_scenarios, whose result becomes the exit status;
// otherwise a supervisor is built with a console, a clock driver, the apps and, unless --no-http
// was given, the page, and its run() holds the main thread.
constexpr const char *usage_head =
    "Usage: uisim [--root DIR] [--server PATH] [--virtual-time] [--http-port N | --no-http]\n"
    "             [--no-demo] [--app 'CMD ...']...\n"
    "       uisim --scenario PATH [PATH...] [--update] [--verbose] [--junit FILE]\n"
    "             [--report DIR] [--out DIR] [--root DIR] [--server PATH]\n";

// What the options ask for, filled in by the option table.
struct invocation {
    uisim::SupervisorOptions supervisor;
    uisim::HttpOptions http_options;
    bool http = true;
    bool clock_paused = false;
    // A non-empty paths list here is what makes main run scenarios instead of the interactive
    // simulator.
    uisim::ScenarioOptions scenario;
    std::vector<std::vector<std::string>> apps;
    bool help = false;
    bool version = false;
};

// An option's handler that sets a flag.
std::function<std::string(const std::string &)> sets(bool &flag, bool value = true)
{
    // The capture refers to the caller's variable, not to the parameter, so it stays valid after
    // this function returns but only as long as that variable lives. The empty string means that
    // there is nothing to complain about.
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

// Returns an empty string when the port was taken over, else the message for the user; http is
// left untouched in that case.
std::string set_http_port(uisim::HttpOptions &http, const std::string &port)
{
    size_t used = 0;
    int number = -1;
    try {
        number = std::stoi(port, &used);
    } catch (const std::exception &) {
    }
    // A failed conversion leaves number at -1, so an empty or non-numeric text is refused by the
    // range test. The length test refuses trailing characters: "80x" gives number 80 but used 2 of
    // 3.
    if (used != port.size() || number < 0 || number > 65535)
        return "--http-port takes a port number 0..65535, not " + port;
    http.port = number;
    // A port that was asked for by number must not silently become another one, so the fallback
    // that main turns on by default ends here.
    http.fall_back = false;
    return {};
}

// The handlers keep references into inv, so inv has to outlive the table and must not be moved
// while the table is in use. A null second entry marks an option that takes no value.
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
        {"--scenario", "PATH",
         "run the scenarios and exit: 0 when every expectation held,\n"
         "1 when not (see docs/scenarios.md). PATH is a file or a\n"
         "folder of *.scenario files; more PATHs may follow",
         [&inv](const std::string &path) {
             // Paths are added, not replaced, so --scenario may be given several times.
             inv.scenario.paths.push_back(path);
             return std::string();
         }},
        {"--update", nullptr, "with --scenario: write the expected frames instead, each\nPNG once in a run",
         sets(inv.scenario.update)},
        {"--verbose", nullptr,
         "with --scenario: print each step, the protocol records and\nthe log lines as they come",
         sets(inv.scenario.verbose)},
        {"--junit", "FILE",
         "with --scenario: write a JUnit XML report to FILE, a test\nsuite for each scenario",
         stores(inv.scenario.junit)},
        {"--report", "DIR",
         "with --scenario: write DIR/index.html, every step with the\n"
         "frame after it and its protocol records and log lines, and\n"
         "the frames as PNGs (several scenarios: a folder each and an\n"
         "index)",
         stores(inv.scenario.report)},
        {"--out", "DIR",
         "with --scenario: write the frames seen by failed steps to\n"
         "DIR (default: the report's folder, else a new folder\n"
         "under the temporary directory)",
         stores(inv.scenario.out)},
        {"--no-demo", nullptr,
         "do not run the demo client (default: " + uisim::default_demo() + " --root DIR)",
         [&inv](const std::string &) {
             // main has put the default demo here before parsing, so clearing it is what leaves no
             // demo to run.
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
    // The defaults have to be set before the options are parsed, since the handlers overwrite
    // them.
    inv.http_options.fall_back = true;
    const uitools::tool_options table = option_table(inv);
    // uisim takes no arguments but its options, as the server, and more
    // scenarios after --scenario. The options after such a word are parsed
    // from there on, the word before them standing in for the program's name.
    std::vector<std::string> words;
    for (int at = 0; at < argc;) {
        // parse_tool_options counts from argv + at, so at is added to get an index into the whole
        // argv. For "uisim --scenario a b --update" the first round stops at b, index 3; b is
        // collected, and the second round starts with b as the program's name and reads --update.
        const int rest = at + uitools::parse_tool_options(argc - at, argv + at, "uisim", table);
        for (at = rest; at < argc && argv[at][0] != '-'; ++at)
            words.emplace_back(argv[at]);
        // No word was collected, yet an argument with a dash is next: the parser stopped at
        // something it does not take. Going on would step back by one and parse the same argument
        // again without end.
        if (at < argc && at == rest)
            uitools::tool_usage_error("uisim", std::string("unknown option '") + argv[at] + "'");
        at = at < argc ? at - 1 : argc;
    }
    // Checked only after the whole line is parsed, so a word may also stand before --scenario.
    if (!words.empty() && inv.scenario.paths.empty())
        uitools::tool_usage_error("uisim", "unknown option '" + words.front() + "'");
    // The loose words follow all paths given through the option: "--scenario a b --scenario c"
    // runs a, c, b.
    inv.scenario.paths.insert(inv.scenario.paths.end(), words.begin(), words.end());
    if (!inv.apps.empty() && !inv.scenario.paths.empty())
        uitools::tool_usage_error("uisim",
                                  "--app is for the page; a scenario starts its programs with \"run\"");
    if (inv.help) {
        std::printf("%s%s\n%s", usage_head, uitools::tool_options_help(table, 16).c_str(),
                    uisim::Console::syntax());
        return 0;
    }
    if (inv.version) {
        std::printf("uisim %s (commit %s)\n", UISVR_VERSION, uisvr_commit);
        return 0;
    }
    uisim::SupervisorOptions &options = inv.supervisor;
    uisim::ScenarioOptions &scenario = inv.scenario;
    // The server always runs on the virtual clock: uisim moves it, in real
    // time unless paused, so that the page can pause it and fast-forward.
    options.virtual_time = true;
    try {
        if (!scenario.paths.empty()) {
            // A scenario starts the programs it tests itself.
            options.demo.clear();
            return uisim::run_scenarios(options, scenario);
        }
        // The objects below are built on the supervisor, so it is declared first and destroyed
        // last; the page, declared last, goes first.
        uisim::Supervisor supervisor(options);
        uisim::Console console(supervisor);
        // The flag is inverted: the driver is told whether to run the clock, the option says
        // whether it is paused.
        uisim::ClockDriver clock(supervisor, !inv.clock_paused);
        uisim::Apps apps(supervisor, std::move(inv.apps));
        // HttpApi receives the options when it is constructed, so the steps have to be filled in
        // before that.
        inv.http_options.app_steps = apps.run_steps();
        std::unique_ptr<uisim::HttpApi> page;
        if (inv.http) {
            page = std::make_unique<uisim::HttpApi>(supervisor, clock, inv.http_options);
            std::printf("page http://127.0.0.1:%d/\n", page->port());
            // Standard output to a pipe or file is buffered in blocks, so without the flush a
            // program reading the address might not see it while the loop runs.
            std::fflush(stdout);
        }
        supervisor.run();
    } catch (const std::exception &e) {
        // Failures thrown while building or running the simulator or the scenarios end here, as
        // one line on standard error and exit status 1.
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
