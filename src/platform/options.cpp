// SPDX-License-Identifier: GPL-2.0-only
// app_init: the framework's command-line options, one table.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "platform/app.h"
#include "platform/framework.h"
#include "platform/test_hooks.h"
#include "uisvr_version.h"

namespace platform {
options config;
}

namespace {

using platform::config;

// Returns an error text, empty when the value was taken.
using option_apply = std::string (*)(const std::string &value);

struct option_def {
    const char *name;
    const char *value_name;  // null: the option takes no value
    option_apply apply;
    const char *help;
};

std::string set_root(const std::string &value)
{
    struct stat st;
    if (value.empty())
        return "--root needs a directory";
    if (stat(value.c_str(), &st) < 0)
        return "--root " + value + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return "--root " + value + ": not a directory";
    std::string root = value;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    config.root = root;
    return {};
}

std::string set_virtual_time(const std::string &)
{
    config.virtual_time = true;
    return {};
}

std::string set_log_level(const std::string &value)
{
    char *end = nullptr;
    errno = 0;
    long level = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || errno != 0 || level < 0 || level > 1000)
        return "invalid --log-level '" + value + "' (a number from 0)";
    config.log_level = static_cast<int>(level);
    return {};
}

std::string set_syslog(const std::string &)
{
    config.syslog = true;
    return {};
}

std::string set_debug(const std::string &value)
{
    if (value != "protocol")
        return "invalid --debug '" + value + "' (protocol)";
    config.debug_protocol = true;
    return {};
}

std::string set_tap(const std::string &value)
{
    if (value.empty())
        return "--tap needs the path of a datagram socket";
    config.tap = value;
    return {};
}

// The group is looked up at once, so that a name the system does not know
// stops the start before anything is built.
std::string set_socket_group(const std::string &value)
{
    const group *found = value.empty() ? nullptr : getgrnam(value.c_str());
    if (!found)
        return "--socket-group '" + value + "': no such group";
    config.socket_group = value;
    config.socket_gid = found->gr_gid;
    return {};
}

std::string set_daemon(const std::string &)
{
    config.daemon = true;
    return {};
}

std::string set_pidfile(const std::string &value)
{
    if (value.empty())
        return "--pidfile needs a path";
    config.pidfile = value;
    return {};
}

std::string print_help(const std::string &);

std::string print_version(const std::string &)
{
    std::printf("%s %s (commit %s)\n", config.program.c_str(), UISVR_VERSION, uisvr_commit);
    std::exit(0);
}

constexpr option_def option_table[] = {
    {"--root", "DIR", set_root, "resolve every fixed path under DIR (default /)"},
    {"--virtual-time", nullptr, set_virtual_time, "clock starts at 0 and moves only through DIR/run/clock"},
    {"--log-level", "N", set_log_level, "print log levels 1..N (default 4)"},
    {"--syslog", nullptr, set_syslog, "send log and trace lines to the system log (DIR/dev/log)"},
    {"--debug", "protocol", set_debug, "report the client protocol to the --tap socket"},
    {"--tap", "PATH", set_tap, "the UNIX datagram socket the --debug records go to"},
    {"--socket-group", "NAME", set_socket_group, "give the sockets the server makes to group NAME"},
    {"--daemon", nullptr, set_daemon, "once ready, go on in a child process and end the first"},
    {"--pidfile", "PATH", set_pidfile, "once ready, write the serving process's pid to PATH"},
    {"--help", nullptr, print_help, "show this help and exit"},
    {"--version", nullptr, print_version, "show the version and exit"},
};

std::string print_help(const std::string &)
{
    std::printf("Usage: %s [OPTION]...\n", config.program.c_str());
    for (const option_def &opt : option_table) {
        std::string left = std::string(opt.name) + (opt.value_name ? std::string(" ") + opt.value_name : "");
        std::printf("  %-20s %s\n", left.c_str(), opt.help);
    }
    std::exit(0);
}

[[noreturn]] void usage_error(const std::string &message)
{
    const char *program = config.program.c_str();
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program, message.c_str(), program);
    std::exit(2);
}

const option_def *find_option(std::string_view name)
{
    for (const option_def &opt : option_table)
        if (name == opt.name)
            return &opt;
    return nullptr;
}

void parse_options(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view name = arg;
        std::string value;
        size_t eq = arg.find('=');
        bool inline_value = arg.starts_with("--") && eq != std::string_view::npos;
        if (inline_value) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        const option_def *opt = find_option(name);
        if (!opt)
            usage_error("unknown option '" + std::string(arg) + "'");
        if (!opt->value_name && inline_value)
            usage_error("option '" + std::string(name) + "' takes no value");
        if (opt->value_name && !inline_value) {
            if (i + 1 >= argc)
                usage_error("option '" + std::string(name) + "' needs a value");
            value = argv[++i];
        }
        std::string error = opt->apply(value);
        if (!error.empty())
            usage_error(error);
    }
    if (config.debug_protocol && config.tap.empty())
        usage_error("--debug protocol needs --tap PATH");
}

}  // namespace

int app_init(int argc, char **argv, int, const char *name)
{
    config = {};
    if (name && *name)
        config.program = name;
    parse_options(argc, argv);
    platform::output_start();
    platform::loop_start();
    platform::clock_start();
    platform::tap_channel_start();
    return 0;
}

const char *app_root(void) { return config.root.c_str(); }

int app_virtual_time(void) { return config.virtual_time; }
