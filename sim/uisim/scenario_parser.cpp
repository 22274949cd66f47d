// SPDX-License-Identifier: GPL-2.0-only
// Scenario files read into steps: the words of a line and the verb table
// that says which steps there are and how many words each takes.
#include "uisim/scenario_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "emu/child.h"
#include "emu/frame_png.h"
#include "text_escapes.h"
#include "uiclient.h"
#include "uisim/keys.h"
#include "uisim/loop_call.h"
#include "uisim/panel_power.h"
#include "uisim/programs.h"
#include "uisim/settings_entry.h"

namespace uisim::scenario {

// Words split at blanks; "..." holds blanks and the text escapes.
bool tokenize(const std::string &line, std::vector<Token> &words, std::string &error)
{
    // i stands at the next unread character, and every path that goes on leaves it just past what
    // was read. Words are appended, so the caller passes an empty vector.
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        Token token;
        if (line[i] != '"') {
            // A word that does not open with a quote runs to the next blank, and quotes and
            // backslashes inside it are ordinary characters: ab"c d" gives the two words ab"c and
            // d".
            size_t end = line.find_first_of(" \t", i);
            token.text = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
            i = end == std::string::npos ? line.size() : end;
            words.push_back(token);
            continue;
        }
        // The mark outlives the quotes, because find_verb does not take a quoted word as part of
        // an expectation's name. An empty "" still becomes a word, with empty text.
        token.quoted = true;
        for (++i;; ++i) {
            if (i >= line.size()) {
                error = "a quoted text does not end";
                return false;
            }
            if (line[i] == '"') {
                ++i;
                break;
            }
            if (line[i] != '\\') {
                token.text += line[i];
                continue;
            }
            if (i + 1 >= line.size()) {
                error = "a quoted text ends in a backslash";
                return false;
            }
            // The decoder gets the rest of the line from the backslash on. A length of 0 means no
            // valid escape; the check above has made sure that line[i + 1] exists for the message.
            const uitools::escape e = uitools::decode_escape(std::string_view(line).substr(i));
            if (!e.length) {
                error = line[i + 1] == 'x' ? "\\x needs two hexadecimal digits"
                                           : std::string("unknown escape \\") + line[i + 1];
                return false;
            }
            token.text += e.byte;
            // The length counts the backslash too, and the loop's own ++i takes the last
            // character: an escape of length 4 moves i by 3 here and by 1 there.
            i += e.length - 1;
        }
        // Without this check "a"b would pass as two words with no blank between them.
        if (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            error = "a quoted text must be followed by a blank";
            return false;
        }
        words.push_back(token);
    }
    return true;
}

// find_verb compares this like any other maximum, and shows it as "any" in its message.
constexpr size_t kAny = 1000;  // arguments: no upper bound

using Kind = Runner::Kind;

// A row holds the name with single blanks between its words, the least and most arguments, the
// method and the kind. Runner::execute goes by the kind: an action first waits until the programs
// are idle, an action or expectation that succeeds is followed by a settle, and a plain step gets
// neither. Names are compared whole, so the order of the rows does not matter.
const Runner::Verb kVerbs[] = {
    {"press", 1, 1, &Runner::press, Kind::action},
    {"release", 1, 1, &Runner::release, Kind::action},
    {"key", 1, kAny, &Runner::key, Kind::action},
    {"hold", 2, 2, &Runner::hold, Kind::action},
    {"advance", 1, 1, &Runner::advance, Kind::action},
    {"connect", 0, 1, &Runner::connect, Kind::action},
    {"use", 1, 1, &Runner::use, Kind::plain},
    {"disconnect", 0, 1, &Runner::disconnect, Kind::action},
    {"send", 1, 2, &Runner::send, Kind::action},
    {"run", 1, kAny, &Runner::run, Kind::action},
    {"setting", 2, 2, &Runner::setting, Kind::action},
    {"timeout", 1, 1, &Runner::set_timeout, Kind::plain},
    {"settle", 0, 0, &Runner::settle_step, Kind::plain},
    {"expect packet", 1, 2, &Runner::expect_packet, Kind::expectation},
    {"expect frame", 1, kAny, &Runner::expect_frame, Kind::expectation},
    {"expect panel", 1, 1, &Runner::expect_panel, Kind::expectation},
    {"expect backlight", 1, 1, &Runner::expect_backlight, Kind::expectation},
    {"expect frames", 1, 1, &Runner::expect_frames, Kind::expectation},
    {"expect reboots", 1, 1, &Runner::expect_reboots, Kind::expectation},
    {"expect log", 1, 1, &Runner::expect_log, Kind::expectation},
    {"expect no packet", 2, 2, &Runner::expect_no_packet, Kind::expectation},
    {"expect frame unchanged", 2, 2, &Runner::expect_frame_unchanged, Kind::expectation},
    {"expect no log", 3, 3, &Runner::expect_no_log, Kind::expectation},
};

// The result points into the static table, so it stays valid and nobody frees it; an unknown name
// gives null.
const Runner::Verb *verb_named(const std::string &name)
{
    for (const Runner::Verb &v : kVerbs)
        if (name == v.name)
            return &v;
    return nullptr;
}

// One more than the blanks in the name: "expect no packet" has two blanks, so three words.
// Runner::execute skips as many words to reach the arguments.
size_t verb_words(const Runner::Verb &verb)
{
    return 1 + static_cast<size_t>(std::count(verb.name, verb.name + std::strlen(verb.name), ' '));
}

// Needs at least one word, and sets verb only when it returns true.
bool find_verb(const std::vector<Token> &words, const Runner::Verb *&verb, std::string &error)
{
    bool expectation = words[0].text == "expect" && !words[0].quoted;
    std::string name = words[0].text;
    const Runner::Verb *found = expectation ? nullptr : verb_named(name);
    if (expectation && words.size() < 2) {
        error = "expect what? (packet, frame, panel, backlight, frames, reboots, log, no packet, frame "
                "unchanged, no log)";
        return false;
    }
    // The longest name that fits: "expect frame unchanged" before "expect frame".
    for (size_t n = 1; expectation && n < words.size() && n < 3 && !words[n].quoted; ++n) {
        // The name grows to three words at most, and a later match replaces an earlier one.
        // "expect no" matches no row by itself, but the loop goes on to "expect no log". A quoted
        // word stops the growth, so it stays an argument.
        name += " " + words[n].text;
        if (const Runner::Verb *v = verb_named(name))
            found = v;
    }
    if (found) {
        const Runner::Verb &v = *found;
        name = v.name;
        // This cannot wrap below zero, as the words of the matched name are all in the line. "hold
        // 5" leaves 2 - 1 = 1 argument, fewer than the 2 it takes.
        size_t args = words.size() - verb_words(v);
        if (args < v.min_args || args > v.max_args) {
            error =
                "\"" + name + "\" takes " +
                (v.min_args == v.max_args ? std::to_string(v.min_args)
                                          : std::to_string(v.min_args) + " to " +
                                                (v.max_args == kAny ? "any" : std::to_string(v.max_args))) +
                " argument(s), not " + std::to_string(args);
            return false;
        }
        verb = &v;
        return true;
    }
    // Chooses how much of the line the message names: "expect sound 5" is reported as "expect
    // sound", and "expect no sound 5" as "expect no sound". The name is built afresh because the
    // loop above may have added words to it.
    const size_t named = expectation ? (words[1].text == "no" && words.size() > 2 ? 3 : 2) : 1;
    name = words[0].text;
    for (size_t n = 1; n < named; ++n)
        name += " " + words[n].text;
    error = "unknown step \"" + name + "\"";
    return false;
}

}  // namespace uisim::scenario

namespace uisim {

// Stops at the first bad line; the steps read before it stay in steps.
bool parse_scenario(const std::string &text, std::vector<ScenarioStep> &steps, std::string &error)
{
    std::istringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        // Blank lines and comments count too, so that the number is the line's place in the text.
        ++number;
        // getline splits at the line feed alone, so a file with CRLF line ends leaves a carriage
        // return that would become part of the last word.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // A # starts a comment only as the first character after the blanks; "key 123#" keeps it
        // as a key.
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#')
            continue;
        ScenarioStep step{number, line.substr(first), {}};
        const scenario::Runner::Verb *verb = nullptr;
        std::string why;
        // The verb found here is dropped: the lookup serves as a check, and Runner::execute
        // repeats it on the same words without testing the result.
        if (!scenario::tokenize(line, step.words, why) || !scenario::find_verb(step.words, verb, why)) {
            error = "line " + std::to_string(number) + ": " + why + "\n  " + step.source;
            return false;
        }
        steps.push_back(std::move(step));
    }
    return true;
}

}  // namespace uisim
