// SPDX-License-Identifier: GPL-2.0-only
// app_init: the framework's command-line options, one table.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <initializer_list>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/app.h"
#include "platform/framework.h"
#include "platform/test_hooks.h"
#include "uisvr_version.h"

namespace platform {
// Shared by the handlers below, and by the code that later runs the server. app_init resets it,
// parse_options passes each argument to its table row's handler, and the handler checks the value
// before storing it, so a repeated option replaces the earlier setting. Rules that join two
// options wait until the whole command line is read, and the key map is loaded after that. A
// refused value ends the process with status 2 before output, loop, clock or tap channel has
// started.
options config;
}

namespace {

using platform::config;

// Returns an error text, empty when the value was taken.
using option_apply = std::string (*)(const std::string &value);

// One row serves both the parser and the help text. value_name does double duty: it is printed
// after the name, and when null it makes parse_options refuse "--name=value" and leave the next
// argument alone.
struct option_def {
    const char *name;
    const char *value_name;  // null: the option takes no value
    option_apply apply;
    const char *help;
};

std::string set_root(const std::string &value)
{
    struct stat st;
    // "--root=" arrives here as an empty string; stat would fail on it too, but with a message
    // that names no directory.
    if (value.empty())
        return "--root needs a directory";
    if (stat(value.c_str(), &st) < 0)
        return "--root " + value + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return "--root " + value + ": not a directory";
    std::string root = value;
    // "/srv/test//" becomes "/srv/test". The size test keeps "/" itself, which would otherwise
    // shrink to nothing.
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
    // strtol reports overflow only through errno and does not clear it on success, so an older
    // error would look like a bad number.
    errno = 0;
    long level = std::strtol(value.c_str(), &end, 10);
    // end must have reached the terminator, so "4x" is refused. An empty value passes that test
    // with level 0 and needs its own. The upper bound also keeps the cast to int exact.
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
    // That --tap must be given as well is checked in parse_options after the last argument, so the
    // two options may come in either order.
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
    // getgrnam returns storage that a later lookup may overwrite, so the number is copied out and
    // the pointer is not kept.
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

// One of the values a device option takes: a word, or a prefix ending in ':'
// followed by what it names.
template <typename Kind>
struct device_choice {
    // A final ':' is what makes this a prefix; without it the whole value has to be equal.
    std::string_view prefix;
    Kind kind;
};

// The choice value is, and in rest what follows its prefix (never empty).
template <typename Kind>
bool choose(const std::string &value, std::initializer_list<device_choice<Kind>> choices, Kind &kind,
            std::string &rest)
{
    for (const device_choice<Kind> &choice : choices) {
        const bool takes_value = choice.prefix.ends_with(':');
        // With "drm:", the value "drm:/dev/dri/card0" leaves "/dev/dri/card0" in rest, while a
        // bare "drm:" fails the size test. "glcd" has no colon, so "glcd2" does not match it.
        if (takes_value ? value.size() > choice.prefix.size() && value.starts_with(choice.prefix)
                        : value == choice.prefix) {
            kind = choice.kind;
            // For a plain word this is the empty string.
            rest = value.substr(choice.prefix.size());
            return true;
        }
    }
    // kind and rest are left as they were, so a caller must not read an uninitialised kind after
    // false.
    return false;
}

// A name of a directory entry under /sys/class/...: no path of its own.
bool plain_name(const std::string &name)
{
    // The name is to be one component of a path; refusing '/', "." and ".." keeps it from reaching
    // another directory.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::string set_display(const std::string &value)
{
    using platform::display_kind;
    display_kind kind;
    std::string path;
    // The order of the || matters: kind is read only once choose has set it.
    if (!choose(value, {{"glcd", display_kind::glcd}, {"drm:", display_kind::drm}, {"fb:", display_kind::fb}},
                kind, path) ||
        (kind != display_kind::glcd && !path.starts_with('/')))
        return "invalid --display '" + value + "' (glcd, drm:PATH or fb:PATH, the PATH absolute)";
    config.display = kind;
    // Stored for glcd as well, so a later "--display glcd" clears the path of an earlier
    // "--display drm:PATH".
    config.display_path = path;
    return {};
}

std::string set_display_place(const std::string &value)
{
    frame_place place;
    std::string rest;
    if (!choose(value, {{"top-left", frame_place::top_left}, {"centre", frame_place::centre}}, place, rest))
        return "invalid --display-place '" + value + "' (top-left or centre)";
    config.display_place = place;
    return {};
}

std::string set_display_backlight(const std::string &value)
{
    // The word "none" passes as an ordinary name and is stored unchanged.
    if (!plain_name(value))
        return "invalid --display-backlight '" + value + "' (a name under /sys/class/backlight, or none)";
    config.display_backlight = value;
    return {};
}

std::string set_keypad(const std::string &value)
{
    using platform::keypad_kind;
    keypad_kind kind;
    std::string device;
    // Only evdev: has a further condition. After name: any text that is not empty is accepted,
    // slashes and spaces included.
    if (!choose(value,
                {{"kbd", keypad_kind::kbd},
                 {"evdev:", keypad_kind::evdev_path},
                 {"name:", keypad_kind::evdev_name}},
                kind, device) ||
        (kind == keypad_kind::evdev_path && !device.starts_with('/')))
        return "invalid --keypad '" + value + "' (kbd, evdev:PATH with the PATH absolute, or name:NAME)";
    config.keypad = kind;
    config.keypad_device = device;
    return {};
}

std::string set_keymap(const std::string &value)
{
    if (value.empty())
        return "--keymap needs a file";
    // Only the path is kept here; load_keymap opens the file once all options are known.
    config.keymap_path = value;
    return {};
}

// gpio:CHIP:LINE, the chip a name under /dev or an absolute path; led:NAME.
std::string set_backlight(const std::string &value)
{
    using platform::backlight_kind;
    backlight_kind kind;
    std::string rest;
    const std::string invalid =
        "invalid --backlight '" + value + "' (gpio-dev, gpio:CHIP:LINE or led:NAME, as in gpio:gpiochip0:7)";
    if (!choose(value,
                {{"gpio-dev", backlight_kind::gpio_dev},
                 {"gpio:", backlight_kind::gpio_line},
                 {"led:", backlight_kind::led}},
                kind, rest))
        return invalid;
    if (kind == backlight_kind::led) {
        if (!plain_name(rest))
            return invalid;
        config.backlight_led = rest;
    } else if (kind == backlight_kind::gpio_line) {
        // The last colon divides the two, so the chip's path may hold colons: "/dev/a:b:7" gives
        // chip "/dev/a:b" and line "7". Without a colon both parts stay empty and the value is
        // refused below.
        const size_t colon = rest.rfind(':');
        const std::string chip = colon == std::string::npos ? "" : rest.substr(0, colon);
        const std::string line = colon == std::string::npos ? "" : rest.substr(colon + 1);
        // strtol alone would also take signs and leading spaces. Five digits are at most 99999,
        // which cannot overflow a long, so errno need not be looked at.
        const bool digits =
            !line.empty() && line.size() <= 5 && line.find_first_not_of("0123456789") == std::string::npos;
        // -1 stands for "not a number" and fails the range test that follows.
        const long number = digits ? std::strtol(line.c_str(), nullptr, 10) : -1;
        if (number < 0 || number > 65535 || !(chip.starts_with('/') || plain_name(chip)))
            return invalid;
        // "gpiochip0" is stored as "/dev/gpiochip0"; an absolute path is stored as given.
        config.backlight_chip = chip.starts_with('/') ? chip : "/dev/" + chip;
        config.backlight_line = static_cast<int>(number);
    }
    config.backlight = kind;
    return {};
}

// Declared ahead because the table holds its address and its body walks the table.
std::string print_help(const std::string &);

// Exits from within the parse, so arguments after it are not looked at, while a bad one before it
// has already ended the start. The string return type only fits option_apply.
std::string print_version(const std::string &)
{
    std::printf("%s %s (commit %s)\n", config.program.c_str(), UISVR_VERSION, uisvr_commit);
    std::exit(0);
}

// The order of the rows is the order of the help text. A name must appear once, as find_option
// stops at the first match.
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
    {"--display", "DEV", set_display, "the display: glcd (the terminal's), drm:PATH or fb:PATH"},
    {"--display-place", "WHERE", set_display_place, "the frame on a larger mode: top-left or centre"},
    {"--display-backlight", "NAME", set_display_backlight,
     "the panel's /sys/class/backlight/NAME, or none (default: the only one)"},
    {"--keypad", "DEV", set_keypad, "the keypad: kbd (the terminal's), evdev:PATH or name:NAME"},
    {"--keymap", "FILE", set_keymap, "the evdev keypad's key map (default: built in)"},
    {"--backlight", "DEV", set_backlight,
     "keypad backlight: gpio-dev (the terminal's), gpio:CHIP:LINE, led:NAME"},
    {"--help", nullptr, print_help, "show this help and exit"},
    {"--version", nullptr, print_version, "show the version and exit"},
};

std::string print_help(const std::string &)
{
    // Used for measuring and for printing, so both passes see the same text, such as "--root DIR".
    auto left_of = [](const option_def &opt) {
        return std::string(opt.name) + (opt.value_name ? std::string(" ") + opt.value_name : "");
    };
    int width = 0;
    for (const option_def &opt : option_table)
        width = std::max(width, static_cast<int>(left_of(opt).size()));
    std::printf("Usage: %s [OPTION]...\n", config.program.c_str());
    for (const option_def &opt : option_table)
        std::printf("  %-*s %s\n", width, left_of(opt).c_str(), opt.help);
    std::exit(0);
}

// Being noreturn, it lets parse_options use the option pointer after the null check without
// another branch.
[[noreturn]] void usage_error(const std::string &message)
{
    const char *program = config.program.c_str();
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program, message.c_str(), program);
    std::exit(2);
}

// Whole names only, no abbreviations. The result points into the constant table and stays valid.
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
        // The first '=' splits, so a value may contain more of them: "--tap=/run/a=b" gives
        // "/run/a=b".
        size_t eq = arg.find('=');
        bool inline_value = arg.starts_with("--") && eq != std::string_view::npos;
        if (inline_value) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        const option_def *opt = find_option(name);
        // Every argument must be an option or an option's value, so a plain operand, or "--"
        // alone, ends here.
        if (!opt)
            usage_error("unknown option '" + std::string(arg) + "'");
        if (!opt->value_name && inline_value)
            usage_error("option '" + std::string(name) + "' takes no value");
        if (opt->value_name && !inline_value) {
            if (i + 1 >= argc)
                usage_error("option '" + std::string(name) + "' needs a value");
            // Taken as it stands, even when it begins with "--", and the increment keeps the loop
            // from reading it again as an option.
            value = argv[++i];
        }
        std::string error = opt->apply(value);
        if (!error.empty())
            usage_error(error);
    }
    if (config.debug_protocol && config.tap.empty())
        usage_error("--debug protocol needs --tap PATH");
}

enum : long { KEYMAP_FILE_MAX = 64 * 1024 };

// The --keymap file's text; what is wrong with it in error.
std::string read_keymap(const std::string &path, std::string &error)
{
    std::string text;
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; such a file is
    // then refused by its type.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    // fstat asks about the open descriptor, so the file checked is the one read, even if the path
    // is replaced meanwhile.
    if (fd < 0 || fstat(fd, &st) < 0) {
        error = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
    } else if (st.st_size > KEYMAP_FILE_MAX) {
        error = "larger than " + std::to_string(KEYMAP_FILE_MAX / 1024) + " KiB";
    } else {
        text.resize(static_cast<size_t>(st.st_size));
        const ssize_t got = read(fd, text.data(), text.size());
        if (got < 0)
            error = std::strerror(errno);
        // Cuts the text to the bytes received, so that no zero padding from the first resize
        // reaches the parser.
        text.resize(got < 0 ? 0 : static_cast<size_t>(got));
    }
    // One close for all branches, after the error text has been made, since close may change
    // errno.
    if (fd >= 0)
        close(fd);
    return text;
}

// An evdev keypad's key map, the built-in one or --keymap's, read before
// anything starts. Each bad line is reported with its number, and a map
// with any is not used: the start ends with status 2, as for a bad option.
void load_keymap()
{
    // A --keymap file is still read and checked with the kbd keypad; only the built-in map is
    // skipped there.
    if (config.keypad == platform::keypad_kind::kbd && config.keymap_path.empty())
        return;
    const bool built_in = config.keymap_path.empty();
    const std::string name = built_in ? "the built-in key map" : config.keymap_path;
    std::string error;
    const std::string text = built_in ? std::string(keymap_default_text()) : read_keymap(name, error);
    // Only read_keymap sets error, so the message can name --keymap without asking which map is in
    // use.
    if (!error.empty())
        usage_error("--keymap " + name + ": " + error);
    std::vector<keymap_problem> problems;
    config.keymap = keymap_parse(text, problems);
    const char *program = config.program.c_str();
    for (const keymap_problem &problem : problems) {
        // A problem without a positive line number concerns the map as a whole and is printed
        // without one.
        if (problem.line > 0)
            std::fprintf(stderr, "%s: %s:%d: %s\n", program, name.c_str(), problem.line,
                         problem.text.c_str());
        else
            std::fprintf(stderr, "%s: %s: %s\n", program, name.c_str(), problem.text.c_str());
    }
    // Tested after the loop, so one start reports all the problems found.
    if (!problems.empty()) {
        std::fprintf(stderr, "%s: %s: not a usable key map: not starting\n", program, name.c_str());
        std::exit(2);
    }
}

}  // namespace

int app_init(int argc, char **argv, int, const char *name)
{
    // A second call begins from the defaults again, and a null or empty name leaves the default
    // program name. This must precede the parse, whose messages print that name.
    config = {};
    if (name && *name)
        config.program = name;
    parse_options(argc, argv);
    load_keymap();
    // Needs the parsed options, --syslog among them. It comes before loop_start because it fills
    // any closed descriptor from 0 to 2, a number the loop's reserve descriptor could otherwise
    // receive.
    platform::output_start();
    platform::loop_start();
    platform::clock_start();
    platform::tap_channel_start();
    return 0;
}

// The pointer belongs to config.root and holds until that string is changed, as by another
// app_init.
const char *app_root(void) { return config.root.c_str(); }

int app_virtual_time(void) { return config.virtual_time; }
