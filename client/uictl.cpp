// SPDX-License-Identifier: MIT
// uictl: the UI server's commands from shells and scripts. Every command of
// one invocation goes over one connection, in order.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "monitor.h"
#include "text_escapes.h"
#include "tool_options.h"
#include "uiclient.h"

namespace {

// The usage is kept in pieces because print_usage puts the lines made from the option and command
// tables between them. A new table entry therefore shows up in the help without a change to these
// texts.
constexpr const char *usage_head =
    R"(usage: uictl [--socket PATH | --root DIR] [--hold | --hold-ms MS] COMMAND [ARGS]...
       uictl monitor [--http HOST:PORT | --tap PATH] [--count N] [--timeout MS]

Sends commands to the UI server, all over one connection and in the order given.

Options:
)";

constexpr const char *usage_commands_head =
    R"(
Commands (TEXT takes the escapes \n \t \r \0 \\ \" \xHH; "-" reads it from standard input):
)";

constexpr const char *usage_monitor_head = R"(
Monitor (alone, without a connection of its own): prints the server's protocol
tap records (uisvr --debug protocol), one line each: the server's clock in
seconds, the connection, F if it is the focus and P if primary, the kind and
the payload decoded; a masked screen's payloads are stars.
)";

constexpr const char *usage_tail = R"(
A screen belongs to the connection that sent it, and the newest connection owns
the screen and the keys. When uictl exits, the previous client (if any) gets
them back and its page is drawn again: use --hold (or "events") to keep the
screen up. Input commands (method, preset, set-input, submit) act on this
connection's own input screen, so give them in the same invocation as the
input screen.

Examples:
  uictl --hold page 'disp\n<MHello\nnotify\n<S \n'
  uictl input 'disp\n<MName\n<i1\n<M\n' method alphabet events --count 1
  uictl events --page 'disp\n<MPress a key\n' --count 1 --timeout 10000
  uictl icon mute on volume 3
  uictl display off
  uictl monitor --http 127.0.0.1:8160

Exit status: 0 done, 1 connection or I/O failure, 2 usage error.
)";

// The largest count or time in milliseconds that an option takes.
constexpr long kMaxNumber = 1000000000;

// Thrown while arguments are parsed, before there is a connection. main catches it for the
// commands; within an option table checked() turns it into the error text that an option's apply
// returns.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using step = std::function<std::error_code(uiclient::client &)>;
using args = std::vector<std::string>;

// Reads standard input to its end at the first call and keeps the text, so a second "-" in the
// same invocation gets the same text instead of an empty one.
std::string stdin_text()
{
    static std::optional<std::string> text;
    if (!text)
        text.emplace(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return *text;
}

// A text argument: escapes interpreted, or "-" for standard input as it is.
std::string text_arg(const std::string &arg)
{
    // Only a typed argument is unescaped: a backslash that comes from standard input stays a
    // backslash.
    std::string text = arg == "-" ? stdin_text() : uitools::unescape(arg);
    // The size counts after unescaping, so \x41 is one byte. Checking it here refuses the whole
    // invocation before anything is sent, where the client's own check would come after earlier
    // commands had gone out.
    if (text.size() > uiclient::max_payload)
        throw usage_error("text of " + std::to_string(text.size()) + " bytes is longer than 9999");
    return text;
}

// The whole argument has to be one decimal number. from_chars stops at the first character that
// does not fit, so "12x" leaves end before the last character and is refused, as are "+5", " 5"
// and a value too large for long. Both low and high are allowed values.
long number_arg(const std::string &arg, long low, long high, const char *what)
{
    long value = 0;
    const auto [end, err] = std::from_chars(arg.data(), arg.data() + arg.size(), value);
    if (arg.empty() || err != std::errc() || end != arg.data() + arg.size() || value < low || value > high)
        throw usage_error(std::string(what) + " must be a number from " + std::to_string(low) + " to " +
                          std::to_string(high) + ", not '" + arg + "'");
    return value;
}

template <typename T>
T word_arg(const std::string &arg, const std::map<std::string, T> &words, const char *what)
{
    if (auto it = words.find(arg); it != words.end())
        return it->second;
    // The map is sorted, so the message lists the words alphabetically and not as the table gives
    // them: "lock|off|on|unlock" for display.
    std::string choices;
    for (const auto &[word, value] : words)
        choices += (choices.empty() ? "" : "|") + word;
    throw usage_error(std::string(what) + " must be " + choices + ", not '" + arg + "'");
}

// What a command's options set (those of "events").
struct command_options {
    long count = -1;       // stop after this many; -1 no limit
    long timeout_ms = -1;  // give up after this long; -1 no limit
    std::optional<std::string> page;
};

// A command that sends its one text argument with the given call.
template <std::error_code (uiclient::client::*call)(std::string_view)>
step text_command(const args &a, const command_options &)
{
    // The text is taken and checked now and stored in the step, which runs after the argument list
    // a is gone. a[0] exists because parse_commands has checked the entry's arity.
    return [text = text_arg(a[0])](uiclient::client &c) { return (c.*call)(text); };
}

// The kind's own value is the letter that starts the line. Keys that would be invisible or
// unprintable, the space included, are shown as hex: the key 5 gives "K 5", a space gives "K
// 0x20".
std::string event_line(const uiclient::event &ev)
{
    if (ev.kind == uiclient::event_kind::key && (ev.key <= 0x20 || ev.key >= 0x7f)) {
        // Room for "0x", two digits and the terminating zero.
        char hex[5];
        std::snprintf(hex, sizeof hex, "0x%02x", ev.key);
        return std::string("K ") + hex;
    }
    return std::string(1, static_cast<char>(ev.kind)) + " " + uitools::printable(ev.text);
}

using deadline = std::optional<std::chrono::steady_clock::time_point>;

// Fixes the end of a wait once, so that a loop over many events shares one limit instead of
// starting it again with each event. A negative ms gives no deadline.
deadline deadline_after(long ms)
{
    if (ms < 0)
        return std::nullopt;
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

// The wait for next_event: what is left until the deadline, or for ever.
std::chrono::milliseconds time_left(const deadline &end)
{
    if (!end)
        return std::chrono::milliseconds(-1);
    // Rounding up keeps a rest of 0.3 ms at 1 ms; rounded down it would be 0 and the wait would
    // end early. The lower bound of 0 matters as well: a deadline passed by 1 ms or more would
    // otherwise give a negative wait, which stands for no limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*end - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

std::error_code print_events(uiclient::client &c, const command_options &opt)
{
    if (opt.page)
        if (auto ec = c.text_page(*opt.page))
            return ec;
    // Taken after the page is sent, so that the time spent on sending it does not count against
    // --timeout.
    const deadline end = deadline_after(opt.timeout_ms);
    // got rises only after an event has been printed. With a count of -1 the loop ends by the
    // deadline or an error alone.
    for (long got = 0; opt.count < 0 || got < opt.count; ++got) {
        std::optional<uiclient::event> ev;
        if (auto ec = c.next_event(ev, time_left(end)))
            return ec;
        // No error and no event means that the time is up. Without --count that is the normal end;
        // with it fewer than N events came, and the timed_out returned here becomes main's message
        // and exit status 1.
        if (!ev) {
            if (opt.count < 0)
                return {};
            return std::make_error_code(std::errc::timed_out);
        }
        std::printf("%s\n", event_line(*ev).c_str());
        // Into a pipe or a file stdout is buffered in blocks; the flush lets a script see each
        // event when it arrives.
        std::fflush(stdout);
    }
    return {};
}

// Keeps the connection open, discarding what arrives, until hold_ms passes
// (for ever when negative) or the server goes away.
std::error_code hold(uiclient::client &c, long hold_ms)
{
    const deadline end = deadline_after(hold_ms);
    for (;;) {
        const auto wait = time_left(end);
        // With no deadline the wait is -1 and this never holds. A hold of 0 ms returns here before
        // any wait.
        if (wait.count() == 0)
            return {};
        std::optional<uiclient::event> ev;
        // Events are read and dropped; the call is also how a closed connection is noticed. A wait
        // that runs out leaves ev empty, and the next round finds no time left.
        if (auto ec = c.next_event(ev, wait))
            return ec;
    }
}

// An option's apply from a function that throws usage_error.
template <typename F>
std::function<std::string(const std::string &)> checked(F set)
{
    // An apply reports success with an empty string and a failure with its message, which is what
    // take_options tests for. The message of a usage_error passed on here must therefore not be
    // empty.
    return [set](const std::string &value) {
        try {
            set(value);
            return std::string();
        } catch (const usage_error &e) {
            return std::string(e.what());
        }
    };
}

// An option's apply that takes a number from low to high into target.
std::function<std::string(const std::string &)> number_into(long &target, long low, long high,
                                                            const char *name)
{
    // The closure holds a reference to target and the bare pointer name. The struct that target
    // belongs to has to outlive the table, and name should be a literal, as it is in the tables
    // here.
    return checked(
        [&target, low, high, name](const std::string &v) { target = number_arg(v, low, high, name); });
}

std::function<std::string(const std::string &)> text_into(std::string &target)
{
    return [&target](const std::string &v) {
        target = v;
        return std::string();
    };
}

// The options of "events" (told in its usage), writing into opt.
uitools::tool_options events_option_table(command_options &opt)
{
    // The help texts are empty because command_usage prints just the names and values and takes
    // the explanation from the command's entry. As the lowest numbers are 1 and 0, "no limit" (-1)
    // cannot be typed; it comes from leaving the option out.
    return {
        {"--count", "N", "", number_into(opt.count, 1, kMaxNumber, "--count")},
        {"--timeout", "MS", "", number_into(opt.timeout_ms, 0, kMaxNumber, "--timeout")},
        {"--page", "TEXT", "", checked([&opt](const std::string &v) { opt.page = text_arg(v); })},
    };
}

// The options of "monitor", writing into opt.
uitools::tool_options monitor_option_table(uitools::monitor_options &opt)
{
    return {
        {"--http", "HOST:PORT",
         "read them from uisim's HTTP API (default\n"
         "127.0.0.1:8160; HOST an IPv4 address or localhost):\n"
         "uisim owns its root's tap",
         text_into(opt.http)},
        {"--tap", "PATH", "bind PATH and read a server started with --tap PATH", text_into(opt.tap)},
        {"--count", "N", "stop after N records", number_into(opt.count, 1, kMaxNumber, "--count")},
        {"--timeout", "MS", "stop after MS ms (fewer than N records by then: status 1)",
         number_into(opt.timeout_ms, 0, kMaxNumber, "--timeout")},
    };
}

// One row drives both the usage and the parser. parse_commands finds the row by name, lets options
// read what follows, checks that arity arguments are left and calls make, which checks their
// content and returns the step that main runs once connected.
struct command_entry {
    const char *name;
    const char *arguments;  // as the usage names them
    const char *usage;      // what it does; a line end starts an indented line
    int arity;              // the arguments it takes, after its options
    uitools::tool_options (*options)(command_options &opt);  // null: none
    step (*make)(const args &a, const command_options &opt);
};

// A command that takes nothing and makes the given call.
template <std::error_code (uiclient::client::*call)()>
step plain_command(const args &, const command_options &)
{
    return [](uiclient::client &c) { return (c.*call)(); };
}

// Names must differ, since the search takes the first match, and the order is that of the usage. A
// make may index a up to arity - 1 without a test of its own, so arity has to be raised together
// with the arguments it reads.
const command_entry commands[] = {
    {"page", "TEXT", "text page under the title bar", 1, nullptr, text_command<&uiclient::client::text_page>},
    {"fullpage", "TEXT", "full-screen text page", 1, nullptr,
     text_command<&uiclient::client::full_text_page>},
    {"menu", "TEXT", "menu; line 0 is the title, choices report the line number", 1, nullptr,
     text_command<&uiclient::client::menu>},
    {"input", "TEXT", "input screen (DTMF)", 1, nullptr, text_command<&uiclient::client::input_screen>},
    {"masked", "TEXT", "masked input screen, echoed as X", 1, nullptr,
     text_command<&uiclient::client::masked_input>},
    {"fullinput", "TEXT", "full-screen input screen", 1, nullptr,
     text_command<&uiclient::client::full_input>},
    {"fullmasked", "TEXT", "full-screen masked input screen", 1, nullptr,
     text_command<&uiclient::client::full_masked_input>},
    {"method", "alphabet|dtmf", "input method of this connection's input screen", 1, nullptr,
     [](const args &a, const command_options &) -> step {
         const auto m = word_arg<uiclient::input_method>(
             a[0], {{"alphabet", uiclient::input_method::alphabet}, {"dtmf", uiclient::input_method::dtmf}},
             "method");
         return [m](uiclient::client &c) { return c.set_input_method(m); };
     }},
    {"preset", "N", "last N (1-59) characters of the page count as typed", 1, nullptr,
     [](const args &a, const command_options &) -> step {
         const int n = static_cast<int>(number_arg(a[0], 1, 59, "preset"));
         return [n](uiclient::client &c) { return c.preset_input(n); };
     }},
    {"set-input", "TEXT", "replace the typed input", 1, nullptr, text_command<&uiclient::client::set_input>},
    {"submit", "", "send the typed input back (shown by \"events\")", 0, nullptr,
     plain_command<&uiclient::client::submit>},
    {"scroll", "N", "move the menu selection down N lines", 1, nullptr,
     [](const args &a, const command_options &) -> step {
         // The upper limit is the largest 32-bit signed value, so it fits long on every platform
         // and the cast to unsigned loses nothing.
         const auto n = static_cast<unsigned>(number_arg(a[0], 0, 0x7fffffff, "scroll"));
         return [n](uiclient::client &c) { return c.scroll(n); };
     }},
    {"icon", "mute|call on|off", "mute or call-pending icon in the title bar", 2, nullptr,
     [](const args &a, const command_options &) -> step {
         const auto icon = word_arg<uiclient::status_icon>(
             a[0], {{"mute", uiclient::status_icon::mute}, {"call", uiclient::status_icon::call_pending}},
             "icon");
         const bool on = word_arg<bool>(a[1], {{"on", true}, {"off", false}}, "icon state");
         return [icon, on](uiclient::client &c) { return c.set_icon(icon, on); };
     }},
    {"volume", "N|off", "volume popup with N bars (0-5), or hide it", 1, nullptr,
     [](const args &a, const command_options &) -> step {
         const int level =
             a[0] == "off" ? uiclient::volume_off : static_cast<int>(number_arg(a[0], -1, 255, "volume"));
         return [level](uiclient::client &c) { return c.set_volume(level); };
     }},
    {"wallpaper", "", "wallpaper and title bar", 0, nullptr, plain_command<&uiclient::client::wallpaper>},
    {"display", "lock|unlock|on|off", "hold the display on, release it, wake it, switch it off", 1, nullptr,
     [](const args &a, const command_options &) -> step {
         const auto power = word_arg<uiclient::display_power>(a[0],
                                                              {{"lock", uiclient::display_power::lock},
                                                               {"unlock", uiclient::display_power::unlock},
                                                               {"on", uiclient::display_power::on},
                                                               {"off", uiclient::display_power::off}},
                                                              "display");
         return [power](uiclient::client &c) { return c.display(power); };
     }},
    {"raw", "CMD PAYLOAD", "any request: command byte and payload", 2, nullptr,
     [](const args &a, const command_options &) -> step {
         const std::string cmd = text_arg(a[0]);
         // Measured after unescaping, so \x01 counts as one byte, while an empty argument or two
         // letters are refused.
         if (cmd.size() != 1)
             throw usage_error("raw: CMD must be one byte, not '" + a[0] + "'");
         return
             [cmd = cmd[0], payload = text_arg(a[1])](uiclient::client &c) { return c.send(cmd, payload); };
     }},
    {"events", "",
     "print what the server sends, one line each:\n\"K <key>\" (a character, or 0xNN), \"I <text>\",\n\"C "
     "<menu line>\"; --page puts up a page first; stops\nafter N events or MS ms (fewer than N: status 1)",
     0, events_option_table,
     [](const args &, const command_options &opt) -> step {
         // opt is copied into the step: the one passed in is a local of parse_commands' loop and
         // is gone when the step runs.
         return [opt](uiclient::client &c) { return print_events(c, opt); };
     }},
};

// What the command line asks for. The closures of option_table write into this object through
// references, so it has to stay in place while the table is in use. main fills steps later, from
// the arguments after the options.
struct invocation {
    bool help = false;
    bool version = false;
    std::string socket = uiclient::socket_path();
    bool hold = false;
    long hold_ms = -1;
    std::vector<step> steps;
};

// The options, writing into inv.
uitools::tool_options option_table(invocation &inv)
{
    // Makes the apply of an option without a value. It keeps a reference to the flag in inv; a
    // copy would set nothing that main can see.
    const auto set = [](bool &flag) {
        return [&flag](const std::string &) {
            flag = true;
            return std::string();
        };
    };
    // --socket and --root write the same field, so the one applied later replaces the other.
    return {
        {"--socket", "PATH", "the server's socket (default /tmp/uisvr.0)",
         [&inv](const std::string &path) {
             inv.socket = path;
             return std::string();
         }},
        {"--root", "DIR", "the server runs under a terminal root: DIR/tmp/uisvr.0",
         [&inv](const std::string &dir) {
             inv.socket = uiclient::socket_path(dir);
             return std::string();
         }},
        {"--hold", nullptr, "keep the connection open after the commands until interrupted", set(inv.hold)},
        {"--hold-ms", "MS", "keep it open for MS milliseconds", checked([&inv](const std::string &ms) {
             // --hold-ms turns the hold on by itself. --hold alone leaves hold_ms at -1, which
             // hold() takes as for ever; given both, the time limit stands.
             inv.hold = true;
             inv.hold_ms = number_arg(ms, 0, kMaxNumber, "--hold-ms");
         })},
        {"--help", nullptr, "this text", set(inv.help)},
        {"--version", nullptr, "the version", set(inv.version)},
    };
}

// A line of the usage: what is given, then what it does at the column after
// it, or on the lines below when it names options.
std::string usage_line(const std::string &given, const std::string &text, bool below)
{
    constexpr std::size_t column = 28;
    const std::string indent(column, ' ');
    std::string out = "  " + given;
    // The text starts at column 28 if at least two spaces fit before it: "  submit" has 8
    // characters and gets 20 spaces. "  display lock|unlock|on|off" has 28 already, so it gets two
    // and its first line of text starts at column 30.
    if (below)
        out += "\n" + indent;
    else
        out += std::string(out.size() + 2 < column ? column - out.size() : 2, ' ');
    // A line end in the text is followed by the indent, so further lines start at column 28
    // however long the first one's left part is.
    for (char c : text)
        out += c == '\n' ? "\n" + indent : std::string(1, c);
    return out + "\n";
}

std::string command_usage(const command_entry &entry)
{
    std::string given = entry.name;
    if (*entry.arguments)
        given += std::string(" ") + entry.arguments;
    // The table needs something to refer to even when it is read for its names alone; no apply is
    // called here. For "events" this gives "events [--count N] [--timeout MS] [--page TEXT]".
    command_options unused;
    if (entry.options)
        for (const uitools::tool_option &opt : entry.options(unused))
            given += std::string(" [") + opt.name + " " + opt.value_name + "]";
    return usage_line(given, entry.usage, entry.options != nullptr);
}

void print_usage()
{
    // These two serve as targets for the option tables, which are read here for their names and
    // help and never applied.
    invocation unused;
    uitools::monitor_options unused_monitor;
    std::string text =
        usage_head + uitools::tool_options_help(option_table(unused), 15) + usage_commands_head;
    for (const command_entry &entry : commands)
        text += command_usage(entry);
    text += usage_monitor_head;
    // value_name is added to a string without a test, so every monitor option needs one; a null,
    // as --hold has in the main table, would be undefined behaviour here. The same goes for the
    // options of a command.
    for (const uitools::tool_option &opt : monitor_option_table(unused_monitor))
        text += usage_line(std::string(opt.name) + " " + opt.value_name, opt.help, false);
    std::fputs((text + usage_tail).c_str(), stdout);
}

// The next value of a command's option, or a usage error.
const std::string &value_of(const args &argv, std::size_t &i)
{
    // Written as i + 1 so that an option standing last is caught before the index moves past the
    // end.
    if (i + 1 >= argv.size())
        throw usage_error(argv[i] + " needs a value");
    // Leaves i on the value, and the loop in take_options then steps over it. The value is taken
    // whatever it looks like, even if it begins with dashes.
    return argv[++i];
}

// Applies the options of table at argv[i] on, each with its value, and
// returns the index of the first argument that is none of them.
std::size_t take_options(const uitools::tool_options &table, const args &argv, std::size_t i)
{
    // Options may come in any order, and a repeated one is applied again. The first other word
    // ends them: in "events --count 1 volume 3" the search from index 1 stops at 3, on "volume",
    // which is left for the next command.
    for (; i < argv.size(); ++i) {
        const auto opt = std::find_if(table.begin(), table.end(),
                                      [&](const uitools::tool_option &o) { return argv[i] == o.name; });
        if (opt == table.end())
            break;
        // An empty string from apply means that the value was accepted.
        if (const std::string error = opt->apply(value_of(argv, i)); !error.empty())
            throw usage_error(error);
    }
    return i;
}

// "monitor" and its options.
uitools::monitor_options parse_monitor(const args &argv)
{
    uitools::monitor_options opt;
    // The table writes into opt through references, so it is used up here, before opt is returned.
    const uitools::tool_options table = monitor_option_table(opt);
    // Index 0 is the word "monitor" itself. Anything left after its options is an error, since no
    // command can follow it.
    if (const std::size_t rest = take_options(table, argv, 1); rest < argv.size()) {
        std::string names;
        // Joins the names with commas and puts "and" before the last: "--http, --tap, --count and
        // --timeout".
        for (std::size_t i = 0; i < table.size(); ++i)
            names += std::string(i == 0 ? "" : i + 1 < table.size() ? ", " : " and ") + table[i].name;
        throw usage_error("monitor takes " + names + ", not '" + argv[rest] + "'");
    }
    return opt;
}

// The commands after the options.
std::vector<step> parse_commands(const args &argv)
{
    if (argv.empty())
        throw usage_error("no command given");
    std::vector<step> steps;
    // The loop has no step of its own; each round moves i over a name, its options and its
    // arguments. In "icon mute on volume 3" the first round takes indexes 0 to 2 and the second 3
    // and 4, which ends the loop at 5.
    for (std::size_t i = 0; i < argv.size();) {
        const auto entry = std::find_if(std::begin(commands), std::end(commands),
                                        [&](const command_entry &c) { return argv[i] == c.name; });
        if (entry == std::end(commands))
            throw usage_error("unknown command '" + argv[i] + "'");
        const std::string name = argv[i++];
        command_options opt;
        if (entry->options)
            i = take_options(entry->options(opt), argv, i);
        // The subtraction cannot wrap: i is at most argv.size(), because value_of throws rather
        // than let an option run past the end.
        if (argv.size() - i < static_cast<std::size_t>(entry->arity))
            throw usage_error(name + " needs " + std::to_string(entry->arity) + " argument" +
                              (entry->arity == 1 ? "" : "s"));
        const args a(argv.begin() + static_cast<long>(i), argv.begin() + static_cast<long>(i) + entry->arity);
        i += static_cast<std::size_t>(entry->arity);
        // make checks the arguments now, so a mistake in the last command is found before the
        // first one is sent. The step must own what it needs, as a and opt end with this round.
        steps.push_back(entry->make(a, opt));
    }
    return steps;
}

// Returns the exit status for a connection or I/O failure, so that main can report and leave in
// one statement.
int fail(const std::string &message)
{
    std::fprintf(stderr, "uictl: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    invocation inv;
    // Fills inv through the table and gives the index in argv where the commands begin.
    const int first_command = uitools::parse_tool_options(argc, argv, "uictl", option_table(inv));
    // Help and version are answered before the commands are parsed, which would refuse an empty
    // list.
    if (inv.help) {
        print_usage();
        return 0;
    }
    if (inv.version) {
        std::printf("uictl %s\n", uiclient::version());
        return 0;
    }
    const args commands_given(argv + first_command, argv + argc);
    try {
        // "monitor" is recognised only as the first word, and it is not in the commands table, so
        // after another command it is an unknown command. It returns from here before a client
        // exists.
        if (!commands_given.empty() && commands_given[0] == "monitor")
            return uitools::run_monitor(parse_monitor(commands_given));
        inv.steps = parse_commands(commands_given);
    } catch (const usage_error &e) {
        uitools::tool_usage_error("uictl", e.what());
    }

    uiclient::client client;
    if (auto ec = client.connect(inv.socket))
        return fail("cannot connect to " + inv.socket + ": " + ec.message() + " (is the server running?)");
    // The steps run in the order given, and the first failure ends the program: later commands are
    // not sent and there is no hold. timed_out is what print_events returns when --count was not
    // reached, hence its own message.
    for (const auto &s : inv.steps)
        if (auto ec = s(client))
            return fail(ec == std::errc::timed_out ? "timed out waiting for events"
                                                   : inv.socket + ": " + ec.message());
    // Comes after all the steps, so its time starts when the last of them is done, not when the
    // program starts.
    if (inv.hold)
        if (auto ec = hold(client, inv.hold_ms))
            return fail(inv.socket + ": " + ec.message());
    // Closing at once could lose requests the server has not read yet.
    if (auto ec = client.finish())
        return fail(inv.socket + ": " + ec.message() + " (the server did not take the requests)");
    return 0;
}
