// SPDX-License-Identifier: GPL-2.0-only
// The main of a tool made of commands (vmlink, vmcut): "TOOL COMMAND ARGS...",
// the usage on --help (standard output, status 0) or with no command
// (standard error, status 2), an unknown command reported with the usage
// (status 2); a command's exception one line "TOOL: what" and status 1.
#pragma once

#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

using command_args = std::vector<std::string>;
using command_table = std::map<std::string, std::function<int(command_args)>>;

inline int run_command(int argc, char **argv, const char *tool, const char *usage,
                       const command_table &commands)
{
    const command_args all(argv + 1, argv + argc);
    if (all.empty() || all[0] == "--help") {
        std::fputs(usage, all.empty() ? stderr : stdout);
        return all.empty() ? 2 : 0;
    }
    const auto command = commands.find(all[0]);
    if (command == commands.end()) {
        std::fprintf(stderr, "%s: unknown command '%s'\n%s", tool, all[0].c_str(), usage);
        return 2;
    }
    try {
        return command->second(command_args(all.begin() + 1, all.end()));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", tool, e.what());
        return 1;
    }
}
