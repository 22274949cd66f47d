// SPDX-License-Identifier: MIT
// The tools' command-line options: one table per program, parsed with
// getopt_long, and errors reported the way the server reports its own, on
// standard error and with exit status 2:
//   PROGRAM: unknown option '--bogus'
//   PROGRAM: option '--root' needs a value
//   PROGRAM: option '--no-http' takes no value
//   PROGRAM: <the text the option's handler returned>
//   Try 'PROGRAM --help'.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace uitools {

struct tool_option {
    const char *name;        // "--root"
    const char *value_name;  // "DIR"; null when the option takes no value
    std::string help;        // its text in the help; line ends start indented lines
    // Takes the value ("" for an option without one); returns an error
    // text, empty when the value was taken.
    std::function<std::string(const std::string &value)> apply;
};
using tool_options = std::vector<tool_option>;

// Parses the options at the front of argv (--name VALUE or --name=VALUE)
// and returns the index of the first argument that is not one, or argc. An
// error ends the program as above.
int parse_tool_options(int argc, char **argv, const char *program, const tool_options &table);

// Ends the program with a usage error as above.
[[noreturn]] void tool_usage_error(const char *program, const std::string &message);

// The options' lines for a help text: "  --root DIR  what it does", the
// names padded to width columns.
std::string tool_options_help(const tool_options &table, int width);

}  // namespace uitools
