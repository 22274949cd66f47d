// SPDX-License-Identifier: GPL-2.0-only
// Console commands: one table of words with their handlers; anything else is
// keys.
#include "uisim/console.h"

#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "uisim/keys.h"

namespace uisim {
namespace {

// Everything the console prints in single lines goes through here: the newline is joined on first,
// so the line leaves in one write to stdout.
void say(const std::string &line)
{
    std::fputs((line + "\n").c_str(), stdout);
    // stdout is fully buffered when it is a pipe or a file; without the flush a reader there would
    // see the lines late.
    std::fflush(stdout);
}

// Without a reading, the hint is printed if the server is on the real clock; under virtual time a
// missing reading prints nothing here.
void say_clock(const Supervisor &sup, std::optional<long long> t)
{
    if (t)
        say("clock " + std::to_string(*t) + " ms");
    else if (!sup.virtual_time())
        say("the server runs on the real clock (start uisim with --virtual-time)");
}

struct Command {
    const char *name;
    void (*run)(Supervisor &, std::istringstream &args);
};

// Codes go out as they are parsed, unlike in press(): "p 0x53 zz 0x83" sends 0x53, then complains
// about zz and drops the rest.
void send_codes(Supervisor &sup, std::istringstream &args)
{
    std::string word;
    while (args >> word) {
        size_t used = 0;
        unsigned long code = 256;
        try {
            // Base 0 goes by the prefix, so "0x53" and "83" are the same code. If stoul throws,
            // used stays 0 and code stays 256, and the test below refuses the word.
            code = std::stoul(word, &used, 0);
        } catch (const std::exception &) {
        }
        if (used != word.size() || code > 255) {
            say("not a scan code: " + word);
            return;
        }
        sup.key(static_cast<uint8_t>(code));
    }
}

void advance_clock(Supervisor &sup, std::istringstream &args)
{
    long long ms = -1;
    // The stream test is needed beside the range test: a word that is no number, as in "t abc",
    // stores 0 in ms, which would pass as a valid step.
    if (!(args >> ms) || ms < 0) {
        say("usage: t MS");
        return;
    }
    say_clock(sup, sup.advance(ms));
}

void show_status(Supervisor &sup, std::istringstream &)
{
    Status s = sup.status();
    std::ostringstream text;
    text << "server " << (s.server_pid > 0 ? "pid " + std::to_string(s.server_pid) : "not running")
         << ", reboots " << s.reboots << ", display " << (s.panel.on ? "on" : "off") << ", levels "
         << s.panel.levels[0] << " " << s.panel.levels[1] << " " << s.panel.levels[2] << ", frames "
         << s.panel.frames << ", backlight " << s.backlight.state;
    say(text.str());
}

// execute() compares a line's first word with these names before it tries keys, so a name added
// here takes that word away from the key input.
constexpr Command kCommands[] = {
    {"p", send_codes},
    {"t", advance_clock},
    {"advance", advance_clock},
    {"now", [](Supervisor &sup, std::istringstream &) { say_clock(sup, sup.now()); }},
    {"status", show_status},
    {"restart", [](Supervisor &sup, std::istringstream &) { sup.restart_server(); }},
    {"quit", [](Supervisor &sup, std::istringstream &) { sup.quit(); }},
    {"help",
     [](Supervisor &, std::istringstream &) {
         // The text ends in its own newline, so it is not sent through say(), which would add an
         // empty line.
         std::fputs(Console::syntax(), stdout);
         std::fflush(stdout);
     }},
};

}  // namespace

Console::Console(Supervisor &supervisor) : supervisor_(supervisor)
{
    supervisor_.on_notice([](const std::string &line) { say(line); });
    supervisor_.watch(STDIN_FILENO, [this] { on_input(); });
}

const char *Console::syntax()
{
    return "Input, one line at a time:\n"
           "  123*#        keys by the character they give: 0-9 * # and B Y h S C V W w r l z\n"
           "               (each pressed in turn; B Y h S C are released again as the keypad does)\n"
           "  select clear submit hold fcn\n"
           "               the keys S C Y h z by name; words and characters mix: \"12 select\"\n"
           "  p CODE...    raw scan codes as the keypad sends them, e.g. \"p 0x53\" (1), \"p 0x83\"\n"
           "               (release of the hold key); hex with 0x, or decimal\n"
           "  t MS         advance the virtual clock by MS milliseconds (--virtual-time); also \"advance "
           "MS\"\n"
           "  now          the virtual clock\n"
           "  status       server, reboots, display, backlight\n"
           "  restart      restart the server\n"
           "  quit         stop the server and leave (so does Ctrl-C)\n"
           "  help         this text\n"
           "Factory reset: \"p 0x03\", then \"t 11000\" (or wait 11 s), then \"p 0x83\".\n";
}

void Console::on_input()
{
    char buf[1024];
    ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
    // End of input leaves the descriptor readable for good, so it must be unwatched or the loop
    // would call back without pause. An unfinished line in pending_ is never run.
    if (got <= 0) {
        supervisor_.unwatch(STDIN_FILENO);
        say("standard input closed; Ctrl-C stops uisim");
        return;
    }
    // A read can end in the middle of a line or hold several: "12 sel" waits here until "ect\n"
    // arrives, then "12 select" runs once.
    pending_.append(buf, static_cast<size_t>(got));
    for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        execute(line);
    }
}

void Console::execute(const std::string &line)
{
    // The handler gets the stream just past the command word and so reads only its arguments;
    // press() gets the whole line again. A blank line does nothing.
    std::istringstream args(line);
    std::string word;
    if (!(args >> word))
        return;
    for (const Command &command : kCommands) {
        if (word == command.name) {
            command.run(supervisor_, args);
            return;
        }
    }
    press(line);
}

// Keys by name or by character; nothing is pressed unless the whole line is
// understood.
void Console::press(const std::string &words)
{
    std::vector<uint8_t> codes;
    std::istringstream in(words);
    for (std::string word; in >> word;) {
        // The whole word is tried as a name first, so "hold" is one key and not the characters h,
        // o, l, d.
        if (const KeypadKey *named = find_key(std::string_view(word))) {
            for (uint8_t code : tap_codes(*named))
                codes.push_back(code);
            continue;
        }
        for (char c : word) {
            const KeypadKey *key = find_key(c);
            if (!key) {
                say(std::string("no key '") + c + "' (\"help\" lists the input)");
                return;
            }
            for (uint8_t code : tap_codes(*key))
                codes.push_back(code);
        }
    }
    for (uint8_t code : codes)
        supervisor_.key(code);
}

}  // namespace uisim
