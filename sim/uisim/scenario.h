// SPDX-License-Identifier: GPL-2.0-only
// Scenarios: a script of steps run against the simulated terminal without a
// person (keys, the virtual clock, client connections, started programs) and
// the expectations that it checks (packets, frames against PNG files, the
// panel, the backlight, reboots, log lines, and that none of these came). A
// run takes several files or folders, each scenario on a terminal of its
// own. The format is in docs/scenarios.md.
#pragma once

#include <string>
#include <vector>

#include "uisim/supervisor.h"

namespace uisim {

struct ScenarioOptions {
    std::vector<std::string> paths;  // scenario files, and folders of *.scenario files
    bool update = false;             // write the expected frames instead of comparing them
    bool verbose = false;            // print each step, its protocol records and log lines as they come
    std::string junit;               // a JUnit XML report to write; empty: none
    std::string report;              // a folder for the HTML report with the frames; empty: none
    std::string out;  // a folder for the frames seen of failed steps; empty: the report's, else a new one
};

struct Token {
    std::string text;
    bool quoted = false;
};

// One line of a scenario: the words with the quotes and escapes undone.
struct ScenarioStep {
    int line = 0;
    std::string source;  // the line as written
    std::vector<Token> words;
};

// Splits the file into steps; false with a message naming the line when a
// line is not a step.
bool parse_scenario(const std::string &text, std::vector<ScenarioStep> &steps, std::string &error);

// Runs every scenario of options.paths in turn, each against a supervisor of
// its own made from supervisor_options (its server must use the virtual
// clock), and returns the exit status: 0 when every expectation of every
// scenario held, 1 otherwise. The report goes to standard output.
int run_scenarios(const SupervisorOptions &supervisor_options, const ScenarioOptions &options);

}  // namespace uisim
