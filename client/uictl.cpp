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

// The help is cut in two because print_usage() puts the option list, made from option_table(),
// between the halves.
constexpr const char *usage_head =
    R"(usage: uictl [--socket PATH | --root DIR] [--hold | --hold-ms MS] COMMAND [ARGS]...
       uictl monitor [--http HOST:PORT | --tap PATH] [--count N] [--timeout MS]

Sends commands to the UI server, all over one connection and in the order given.

Options:
)";

constexpr const char *usage_commands =
    R"(
Commands (TEXT takes the escapes \n \t \r \0 \\ \" \xHH; "-" reads it from standard input):
  page TEXT                 text page under the title bar
  fullpage TEXT             full-screen text page
  menu TEXT                 menu; line 0 is the title, choices report the line number
  input TEXT                input screen (DTMF)
  masked TEXT               masked input screen, echoed as X
  fullinput TEXT            full-screen input screen
  fullmasked TEXT           full-screen masked input screen
  method alphabet|dtmf      input method of this connection's input screen
  preset N                  last N (1-59) characters of the page count as typed
  set-input TEXT            replace the typed input
  submit                    send the typed input back (shown by "events")
  scroll N                  move the menu selection down N lines
  icon mute|call on|off     mute or call-pending icon in the title bar
  volume N|off              volume popup with N bars (0-5), or hide it
  wallpaper                 wallpaper and title bar
  display lock|unlock|on|off  hold the display on, release it, wake it, switch it off
  raw CMD PAYLOAD           any request: command byte and payload
  events [--count N] [--timeout MS] [--page TEXT]
                            print what the server sends, one line each:
                            "K <key>" (a character, or 0xNN), "I <text>",
                            "C <menu line>"; --page puts up a page first; stops
                            after N events or MS ms (fewer than N: status 1)

Monitor (alone, without a connection of its own): prints the server's protocol
tap records (uisvr --debug protocol), one line each: the server's clock in
seconds, the connection, F if it is the focus and P if primary, the kind and
the payload decoded; a masked screen's payloads are stars.
  --http HOST:PORT          read them from uisim's HTTP API (default
                            127.0.0.1:8160; HOST an IPv4 address or localhost):
                            uisim owns its root's tap
  --tap PATH                bind PATH and read a server started with --tap PATH
  --count N, --timeout MS   stop after N records or MS ms (fewer than N: status 1)

A screen belongs to the connection that sent it, and the newest connection owns
the screen and the keys. When uictl exits, the previous client (if any) gets
them back and its page is drawn again: use --hold (or "events") to keep the
screen up. Input
commands (method, preset, set-input, submit) act on this connection's own input
screen, so give them in the same invocation as the input screen.

Examples:
  uictl --hold page 'disp\n<MHello\nnotify\n<S \n'
  uictl input 'disp\n<MName\n<i1\n<M\n' method alphabet events --count 1
  uictl events --page 'disp\n<MPress a key\n' --count 1 --timeout 10000
  uictl icon mute on volume 3
  uictl display off
  uictl monitor --http 127.0.0.1:8160

Exit status: 0 done, 1 connection or I/O failure, 2 usage error.
)";

// Thrown while arguments are turned into steps, before main() connects. main() reports it for
// commands and monitor options; the --hold-ms handler turns it into a message itself.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using step = std::function<std::error_code(uiclient::client &)>;
using args = std::vector<std::string>;

// Standard input can be read to its end once, so the text is kept: a second "-" in the same
// invocation gets the same text again instead of an empty one.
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
    std::string text = arg == "-" ? stdin_text() : uitools::unescape(arg);
    // The limit applies to the bytes that will be sent, after unescaping: \x41 is four characters
    // in the argument but counts as one byte here.
    if (text.size() > uiclient::max_payload)
        throw usage_error("text of " + std::to_string(text.size()) + " bytes is longer than 9999");
    return text;
}

// Accepts a decimal number that fills the whole argument and lies within low and high, both
// included. from_chars skips no blanks and takes no plus sign, so " 5" and "+5" are refused.
long number_arg(const std::string &arg, long low, long high, const char *what)
{
    long value = 0;
    const auto [end, err] = std::from_chars(arg.data(), arg.data() + arg.size(), value);
    // "12x" parses as 12 but leaves end at the x, so comparing end with the end of the argument
    // refuses it. A number too large for long shows up in err.
    if (arg.empty() || err != std::errc() || end != arg.data() + arg.size() || value < low || value > high)
        throw usage_error(std::string(what) + " must be a number from " + std::to_string(low) + " to " +
                          std::to_string(high) + ", not '" + arg + "'");
    return value;
}

// Looks the word up exactly, case included. The message lists the choices in the map's sorted
// order, not the order of the table: for the icon state it reads "off|on".
template <typename T>
T word_arg(const std::string &arg, const std::map<std::string, T> &words, const char *what)
{
    if (auto it = words.find(arg); it != words.end())
        return it->second;
    std::string choices;
    for (const auto &[word, value] : words)
        choices += (choices.empty() ? "" : "|") + word;
    throw usage_error(std::string(what) + " must be " + choices + ", not '" + arg + "'");
}

// A command that sends its one text argument with the given call.
template <std::error_code (uiclient::client::*call)(std::string_view)>
step text_command(const args &a)
{
    // The text is read and checked now, while the command line is parsed; the step sends it later.
    // It owns its copy, so the view handed to the call stays valid. With call as a template
    // parameter nothing else needs capturing, and the function fits command_entry::make.
    return [text = text_arg(a[0])](uiclient::client &c) { return (c.*call)(text); };
}

// Keys outside 0x21 to 0x7e are written in hex, so that a space comes out as "K 0x20" and not as
// an invisible character. Everything else takes the kind's own character as its letter, followed
// by the event's text.
std::string event_line(const uiclient::event &ev)
{
    if (ev.kind == uiclient::event_kind::key && (ev.key <= 0x20 || ev.key >= 0x7f)) {
        // "0x", two digits and the terminating zero.
        char hex[5];
        std::snprintf(hex, sizeof hex, "0x%02x", ev.key);
        return std::string("K ") + hex;
    }
    return std::string(1, static_cast<char>(ev.kind)) + " " + uitools::printable(ev.text);
}

// What print_events() needs to know, filled by events_command(). The negative defaults mean no
// limit, which number_arg() cannot return for either option, as its lower bounds there are 1 and
// 0.
struct events_options {
    long count = -1;       // stop after this many; -1 no limit
    long timeout_ms = -1;  // give up after this long; -1 no limit
    std::optional<std::string> page;
};

using deadline = std::optional<std::chrono::steady_clock::time_point>;

// Fixes the end once, so that several waits share one time limit instead of each starting it anew.
// A negative ms gives no deadline.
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
    // Rounded up, so that 0.4 ms left becomes a wait of 1 ms: rounding down would give 0 and end
    // hold() early. A deadline already passed is raised to 0, because a negative wait stands for
    // no limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*end - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

// Sends the page, if there is one, then prints events until the count is reached or the time is
// up. The first error from the client ends it and goes back to main().
std::error_code print_events(uiclient::client &c, const events_options &opt)
{
    if (opt.page)
        if (auto ec = c.text_page(*opt.page))
            return ec;
    // Taken after the page has been sent, so the time spent on that does not count against
    // --timeout.
    const deadline end = deadline_after(opt.timeout_ms);
    // A negative count keeps the loop running until the timeout or an error; with --count 2 it
    // ends once got has reached 2.
    for (long got = 0; opt.count < 0 || got < opt.count; ++got) {
        std::optional<uiclient::event> ev;
        if (auto ec = c.next_event(ev, time_left(end)))
            return ec;
        // No event and no error means that the wait ran out. Without a count that is the normal
        // end; with one, too few events came, and the error makes main() exit with status 1.
        if (!ev) {
            if (opt.count < 0)
                return {};
            return std::make_error_code(std::errc::timed_out);
        }
        std::printf("%s\n", event_line(*ev).c_str());
        // Output to a pipe is buffered in blocks; flushing lets a script act on each event as it
        // comes.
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
        // Worked out anew for every event, so a steady stream of events cannot stretch the hold.
        // Without a deadline it stays at -1 and never meets the test for 0, which leaves an error
        // as the way out.
        const auto wait = time_left(end);
        if (wait.count() == 0)
            return {};
        // Dropped at the end of each round; taking events off the connection is also how a lost
        // server is noticed.
        std::optional<uiclient::event> ev;
        if (auto ec = c.next_event(ev, wait))
            return ec;
    }
}

// Relies on parse_commands() having collected option and value in pairs, with no names but
// --count, --timeout and --page. That is why a[i + 1] exists and the last branch can be taken as
// --page. A repeated option overrides the earlier one.
step events_command(const args &a)
{
    events_options opt;
    for (std::size_t i = 0; i < a.size(); i += 2) {
        if (a[i] == "--count")
            opt.count = number_arg(a[i + 1], 1, 1000000000, "--count");
        else if (a[i] == "--timeout")
            opt.timeout_ms = number_arg(a[i + 1], 0, 1000000000, "--timeout");
        else
            opt.page = text_arg(a[i + 1]);
    }
    return [opt](uiclient::client &c) { return print_events(c, opt); };
}

// One command word. make checks the arguments and builds the step without touching the connection;
// it may read a[0] up to a[arity - 1], since parse_commands() has made sure that they are there.
struct command_entry {
    const char *name;
    int arity;  // arguments it takes; -1 for the options of "events"
    step (*make)(const args &);
};

// Searched by name in parse_commands(). The lambdas capture nothing, which lets them convert to
// the plain function pointer in make; the values they work out are captured by the step they
// return.
const command_entry commands[] = {
    {"page", 1, text_command<&uiclient::client::text_page>},
    {"fullpage", 1, text_command<&uiclient::client::full_text_page>},
    {"menu", 1, text_command<&uiclient::client::menu>},
    {"input", 1, text_command<&uiclient::client::input_screen>},
    {"masked", 1, text_command<&uiclient::client::masked_input>},
    {"fullinput", 1, text_command<&uiclient::client::full_input>},
    {"fullmasked", 1, text_command<&uiclient::client::full_masked_input>},
    {"set-input", 1, text_command<&uiclient::client::set_input>},
    {"method", 1,
     [](const args &a) -> step {
         const auto m = word_arg<uiclient::input_method>(
             a[0], {{"alphabet", uiclient::input_method::alphabet}, {"dtmf", uiclient::input_method::dtmf}},
             "method");
         return [m](uiclient::client &c) { return c.set_input_method(m); };
     }},
    {"preset", 1,
     [](const args &a) -> step {
         // The range has been checked before the cast, so no value is cut off by it.
         const int n = static_cast<int>(number_arg(a[0], 1, 59, "preset"));
         return [n](uiclient::client &c) { return c.preset_input(n); };
     }},
    {"scroll", 1,
     [](const args &a) -> step {
         // The upper bound fits a 32-bit long as well as unsigned, and the lower bound of 0 keeps
         // a negative number from turning into a huge one.
         const auto n = static_cast<unsigned>(number_arg(a[0], 0, 0x7fffffff, "scroll"));
         return [n](uiclient::client &c) { return c.scroll(n); };
     }},
    {"icon", 2,
     [](const args &a) -> step {
         const auto icon = word_arg<uiclient::status_icon>(
             a[0], {{"mute", uiclient::status_icon::mute}, {"call", uiclient::status_icon::call_pending}},
             "icon");
         const bool on = word_arg<bool>(a[1], {{"on", true}, {"off", false}}, "icon state");
         return [icon, on](uiclient::client &c) { return c.set_icon(icon, on); };
     }},
    {"volume", 1,
     [](const args &a) -> step {
         // The word is tested first because number_arg() would refuse it as not a number.
         const int level =
             a[0] == "off" ? uiclient::volume_off : static_cast<int>(number_arg(a[0], -1, 255, "volume"));
         return [level](uiclient::client &c) { return c.set_volume(level); };
     }},
    {"wallpaper", 0, [](const args &) -> step { return [](uiclient::client &c) { return c.wallpaper(); }; }},
    {"submit", 0, [](const args &) -> step { return [](uiclient::client &c) { return c.submit(); }; }},
    {"display", 1,
     [](const args &a) -> step {
         const auto power = word_arg<uiclient::display_power>(a[0],
                                                              {{"lock", uiclient::display_power::lock},
                                                               {"unlock", uiclient::display_power::unlock},
                                                               {"on", uiclient::display_power::on},
                                                               {"off", uiclient::display_power::off}},
                                                              "display");
         return [power](uiclient::client &c) { return c.display(power); };
     }},
    {"raw", 2,
     [](const args &a) -> step {
         // Goes through text_arg(), so a byte that is hard to type can be given as \x01. A lone
         // "-" reads standard input here too; that byte itself is written \x2d.
         const std::string cmd = text_arg(a[0]);
         if (cmd.size() != 1)
             throw usage_error("raw: CMD must be one byte, not '" + a[0] + "'");
         // Inside the step cmd is the single byte, not the string of the same name outside.
         return
             [cmd = cmd[0], payload = text_arg(a[1])](uiclient::client &c) { return c.send(cmd, payload); };
     }},
    {"events", -1, events_command},
};

// The command line once parsed. hold_ms matters when hold is set, and its -1 then means until
// interrupted.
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
    // Makes the handler for an option without a value. Handlers answer with an empty string when
    // they accept the option and with the message when they do not. They keep references into inv,
    // so inv must outlive the table.
    const auto set = [](bool &flag) {
        return [&flag](const std::string &) {
            flag = true;
            return std::string();
        };
    };
    return {
        {"--socket", "PATH", "the server's socket (default /tmp/uisvr.0)",
         [&inv](const std::string &path) {
             inv.socket = path;
             return std::string();
         }},
        {"--root", "DIR", "the server runs under a terminal root: DIR/tmp/uisvr.0",
         [&inv](const std::string &dir) {
             // Writes the same field as --socket, so when both are given the handler that runs
             // last decides.
             inv.socket = uiclient::socket_path(dir);
             return std::string();
         }},
        {"--hold", nullptr, "keep the connection open after the commands until interrupted", set(inv.hold)},
        {"--hold-ms", "MS", "keep it open for MS milliseconds",
         [&inv](const std::string &ms) {
             // main() parses the options outside its try block, so a usage_error must not leave
             // this handler; it is passed on as the handler's message instead.
             try {
                 // --hold-ms works without --hold: it switches the hold on by itself.
                 inv.hold = true;
                 inv.hold_ms = number_arg(ms, 0, 1000000000, "--hold-ms");
                 return std::string();
             } catch (const usage_error &e) {
                 return std::string(e.what());
             }
         }},
        {"--help", nullptr, "this text", set(inv.help)},
        {"--version", nullptr, "the version", set(inv.version)},
    };
}

void print_usage()
{
    // The option table needs something to refer to, though no handler is run for the help text.
    invocation unused;
    std::fputs(usage_head, stdout);
    std::fputs(uitools::tool_options_help(option_table(unused), 15).c_str(), stdout);
    std::fputs(usage_commands, stdout);
}

// The next value of a command's option, or a usage error.
const std::string &value_of(const args &argv, std::size_t &i)
{
    // Checked before i moves, so that the message can name the option. On return i stands on the
    // value, not past it: parse_commands() steps over it explicitly, parse_monitor() through its
    // loop.
    if (i + 1 >= argv.size())
        throw usage_error(argv[i] + " needs a value");
    return argv[++i];
}

// "monitor" and its options.
uitools::monitor_options parse_monitor(const args &argv)
{
    uitools::monitor_options opt;
    // argv[0] is the word "monitor" itself.
    for (std::size_t i = 1; i < argv.size(); ++i) {
        // A reference to the option's own element, so it still names the option after value_of()
        // has moved i. Testing the name first reports an unknown word as unknown rather than as
        // lacking a value.
        const std::string &name = argv[i];
        if (name != "--http" && name != "--tap" && name != "--count" && name != "--timeout")
            throw usage_error("monitor takes --http, --tap, --count and --timeout, not '" + name + "'");
        const std::string &value = value_of(argv, i);
        if (name == "--http")
            opt.http = value;
        else if (name == "--tap")
            opt.tap = value;
        else if (name == "--count")
            opt.count = number_arg(value, 1, 1000000000, "--count");
        else
            opt.timeout_ms = number_arg(value, 0, 1000000000, "--timeout");
    }
    return opt;
}

// The commands after the options.
std::vector<step> parse_commands(const args &argv)
{
    // Turns the whole list into steps before any of them runs, so a mistake in the last command
    // keeps the first from being sent.
    if (argv.empty())
        throw usage_error("no command given");
    std::vector<step> steps;
    // The body moves i itself, since commands take different numbers of words.
    for (std::size_t i = 0; i < argv.size();) {
        const command_entry *entry = nullptr;
        for (const auto &c : commands)
            if (argv[i] == c.name)
                entry = &c;
        if (!entry)
            throw usage_error("unknown command '" + argv[i] + "'");
        // Leaves i on the first argument, and the name at hand for the message below.
        const std::string name = argv[i++];
        args a;
        if (entry->arity < 0) {
            // Takes options as long as they follow; the first other word starts the next command.
            // In "events --count 1 wallpaper" two words go to events, and wallpaper is looked up
            // as a command.
            while (i < argv.size() &&
                   (argv[i] == "--count" || argv[i] == "--timeout" || argv[i] == "--page")) {
                a.push_back(argv[i]);
                a.push_back(value_of(argv, i));
                ++i;
            }
        } else {
            // i is at most argv.size() here, so the subtraction cannot wrap. The next words are
            // taken as they are, even if they are command names: "page menu" shows the text menu.
            if (argv.size() - i < static_cast<std::size_t>(entry->arity))
                throw usage_error(name + " needs " + std::to_string(entry->arity) + " argument" +
                                  (entry->arity == 1 ? "" : "s"));
            a.assign(argv.begin() + static_cast<long>(i), argv.begin() + static_cast<long>(i) + entry->arity);
            i += static_cast<std::size_t>(entry->arity);
        }
        steps.push_back(entry->make(a));
    }
    return steps;
}

// Returns the exit status for a connection or I/O failure, so that main() can report and leave in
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
    const int first_command = uitools::parse_tool_options(argc, argv, "uictl", option_table(inv));
    // Help and version come before the commands are looked at, so they work without a command and
    // without a server.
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
        // Recognised as the first word alone; after another command it is an unknown command. It
        // returns before a client exists, so no connection is made to the server's socket.
        if (!commands_given.empty() && commands_given[0] == "monitor")
            return uitools::run_monitor(parse_monitor(commands_given));
        inv.steps = parse_commands(commands_given);
    } catch (const usage_error &e) {
        uitools::tool_usage_error("uictl", e.what());
    }

    uiclient::client client;
    if (auto ec = client.connect(inv.socket))
        return fail("cannot connect to " + inv.socket + ": " + ec.message() + " (is the server running?)");
    // Runs in the order given and stops at the first failure; what earlier steps have sent is not
    // taken back. The timed_out that print_events() gives for too few events gets a message of its
    // own.
    for (const auto &s : inv.steps)
        if (auto ec = s(client))
            return fail(ec == std::errc::timed_out ? "timed out waiting for events"
                                                   : inv.socket + ": " + ec.message());
    // Without --hold-ms this returns only on an error, so finish() below is reached after a timed
    // hold or none.
    if (inv.hold)
        if (auto ec = hold(client, inv.hold_ms))
            return fail(inv.socket + ": " + ec.message());
    // Closing at once could lose requests the server has not read yet.
    if (auto ec = client.finish())
        return fail(inv.socket + ": " + ec.message() + " (the server did not take the requests)");
    return 0;
}
