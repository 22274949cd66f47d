// SPDX-License-Identifier: MIT
// getopt_long over an option table, with the server's form of errors.
#include "tool_options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <string_view>

namespace uitools {
namespace {

// getopt_long's value for table entry i: above every character, so that no
// short option can be taken for one.
constexpr int first_value = 256;

std::string quoted_name(const tool_option &opt) { return std::string("'") + opt.name + "'"; }

// The text of an option that is not in the table, as it was given.
std::string unknown_text(char **argv)
{
    if (optopt > 0 && optopt < first_value)
        return std::string("-") + static_cast<char>(optopt);
    return argv[optind - 1];
}

}  // namespace

void tool_usage_error(const char *program, const std::string &message)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program, message.c_str(), program);
    std::exit(2);
}

int parse_tool_options(int argc, char **argv, const char *program, const tool_options &table)
{
    std::vector<option> longopts;
    for (std::size_t i = 0; i < table.size(); ++i)
        longopts.push_back({table[i].name + 2, table[i].value_name ? required_argument : no_argument, nullptr,
                            first_value + static_cast<int>(i)});
    longopts.push_back({});
    opterr = 0;  // the messages are ours
    optind = 0;  // a fresh start, also for a second call
    // "+": options end at the first other argument; ":": a missing value is told apart.
    for (;;) {
        // The argument getopt_long takes next (optind 0 stands for 1).
        const int next = optind ? optind : 1;
        const char *given = next < argc ? argv[next] : "";
        const int c = getopt_long(argc, argv, "+:", longopts.data(), nullptr);
        if (c == -1)
            break;
        const bool ours = optopt >= first_value && optopt < first_value + static_cast<int>(table.size());
        if (c == ':' && ours)
            tool_usage_error(program,
                             "option " + quoted_name(table[optopt - first_value]) + " needs a value");
        if (c == '?' && ours)
            tool_usage_error(program,
                             "option " + quoted_name(table[optopt - first_value]) + " takes no value");
        if (c < first_value)
            tool_usage_error(program, "unknown option '" + unknown_text(argv) + "'");
        // getopt_long takes a unique abbreviation; the server does not.
        if (std::string_view(given).substr(0, std::string_view(given).find('=')) !=
            table[c - first_value].name)
            tool_usage_error(program, std::string("unknown option '") + given + "'");
        const std::string error = table[c - first_value].apply(optarg ? optarg : "");
        if (!error.empty())
            tool_usage_error(program, error);
    }
    return optind;
}

std::string tool_options_help(const tool_options &table, int width)
{
    const std::string indent(static_cast<std::size_t>(width) + 3, ' ');
    std::string out;
    for (const tool_option &opt : table) {
        std::string left = std::string(opt.name) + (opt.value_name ? std::string(" ") + opt.value_name : "");
        left.resize(std::max(left.size(), static_cast<std::size_t>(width)), ' ');
        out += "  " + left + " ";
        for (char c : opt.help)
            out += c == '\n' ? "\n" + indent : std::string(1, c);
        out += "\n";
    }
    return out;
}

}  // namespace uitools
