// SPDX-License-Identifier: GPL-2.0-only
// The scenario runner. Steps run on a thread of their own and reach the
// supervisor through its loop (on_loop), so that the loop goes on serving the
// devices, the server's output and reboots while a step waits. Every
// expectation waits, for a bounded time, until it holds: the server and the
// clients answer asynchronously, and each notice of the supervisor (a frame,
// a log line, a device change) makes the runner look again.
#include "uisim/scenario.h"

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

namespace uisim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Used until a "timeout" step sets another value. It bounds one wait of one expectation, not the
// scenario as a whole.
constexpr auto kDefaultTimeout = 5s;
constexpr auto kFrameSettled = 300ms;  // --update: a frame that stays this long is the one written
constexpr auto kProgramStopGrace = 2s;
// After a failed run print_log_tail() shows this many lines at most, counted back from the newest.
constexpr size_t kLogShown = 30;
// Round trips on the clock socket after a request, so that the server has
// read it before the next key: it reads one request per turn of its loop.
constexpr int kRequestSyncRounds = 3;
// One attempt is one round trip through sync(1). Once they are used up, execute() reports that the
// terminal did not start and runs no step.
constexpr int kStartAttempts = 5;

// Words split at blanks; "..." holds blanks and the text escapes.
bool tokenize(const std::string &line, std::vector<Token> &words, std::string &error)
{
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        Token token;
        // A bare word runs to the next blank, and a quote inside it is an ordinary character: a"b
        // c" gives the two words a"b and c". Escapes are not decoded here either.
        if (line[i] != '"') {
            size_t end = line.find_first_of(" \t", i);
            token.text = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
            i = end == std::string::npos ? line.size() : end;
            words.push_back(token);
            continue;
        }
        // The flag keeps "" as a real, empty word, and lets find_verb() tell a quoted "expect"
        // from the keyword.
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
            // Checked before decoding, because the error message below reads line[i + 1].
            if (i + 1 >= line.size()) {
                error = "a quoted text ends in a backslash";
                return false;
            }
            // The view starts at the backslash, so e.length counts it too. A length of zero means
            // that no escape was recognised.
            const uitools::escape e = uitools::decode_escape(std::string_view(line).substr(i));
            if (!e.length) {
                error = line[i + 1] == 'x' ? "\\x needs two hexadecimal digits"
                                           : std::string("unknown escape \\") + line[i + 1];
                return false;
            }
            token.text += e.byte;
            // The loop's own ++i takes the last character of the escape: for \n (length 2) i moves
            // on by 1 here and by 1 there.
            i += e.length - 1;
        }
        // Without this check "ab"cd would silently become two words, ab and cd.
        if (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            error = "a quoted text must be followed by a blank";
            return false;
        }
        words.push_back(token);
    }
    return true;
}

// Bytes as a scenario writes them: printable characters as they are, the
// others escaped.
std::string quoted(const std::string &bytes)
{
    // Read as unsigned char so that bytes from 0x80 up compare as large values and print as two
    // digits: 0xc3 becomes \xc3. With a signed char they would be negative and sign-extended in
    // the output.
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The whole word must be a number within low..high, both included. Words that std::stoll rejects
// by throwing, such as an empty one or one too large for long long, give nullopt like a number out
// of range.
std::optional<long long> parse_number(const std::string &word, long long low, long long high)
{
    try {
        size_t used = 0;
        // Base 0 takes the base from the prefix: 0x1f is 31, and 010 is octal, thus 8. The
        // comparison with used refuses trailing text such as "12ms".
        long long value = std::stoll(word, &used, 0);
        if (used == word.size() && value >= low && value <= high)
            return value;
    } catch (const std::exception &) {
    }
    return std::nullopt;
}

// Returns false so that a handler can set its message and give up in a single return statement.
bool fail(std::string &error, std::string message)
{
    error = std::move(message);
    return false;
}

// A label of one character is looked up as a character, a longer or an empty one as a name.
const KeypadKey *key_by_label(const std::string &label)
{
    return label.size() == 1 ? find_key(label[0]) : find_key(std::string_view(label));
}

// Widens a channel of 0..63 to 0..255 by repeating its top two bits at the bottom, so that both
// ends are met exactly: 63 gives 252 | 3 = 255, 32 gives 128 | 2 = 130, and 0 stays 0.
std::string color_text(const emu::Frame &frame, size_t pixel)
{
    char text[16];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", frame[pixel * 3] << 2 | frame[pixel * 3] >> 4,
                  frame[pixel * 3 + 1] << 2 | frame[pixel * 3 + 1] >> 4,
                  frame[pixel * 3 + 2] << 2 | frame[pixel * 3 + 2] >> 4);
    return text;
}

// "1234 pixels differ, in x 10..80, y 20..40; first at (10, 20): expected #ffffff, seen #000000".
std::string frame_difference(const emu::Frame &expected, const emu::Frame &seen)
{
    // The bounds start inverted (x0 past the right edge, x1 at -1), so the first differing pixel
    // sets both ends. The frames must differ: with equal ones the text would give the range
    // 160..-1. expect_frame() calls this only after its last comparison found a difference.
    constexpr int kWidth = 160;
    int count = 0, x0 = kWidth, x1 = -1, y0 = 128, y1 = -1;
    size_t first = 0;
    for (size_t p = 0; p < expected.size() / 3; ++p) {
        if (std::equal(&expected[p * 3], &expected[p * 3 + 3], &seen[p * 3]))
            continue;
        if (count++ == 0)
            first = p;
        // Pixels are stored row by row: pixel 3210 is at y = 3210 / 160 = 20 and x = 3210 % 160 =
        // 10.
        int x = static_cast<int>(p) % kWidth, y = static_cast<int>(p) / kWidth;
        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
    }
    std::ostringstream text;
    text << count << " pixels differ, in x " << x0 << ".." << x1 << ", y " << y0 << ".." << y1
         << "; first at (" << first % kWidth << ", " << first / kWidth << "): expected "
         << color_text(expected, first) << ", seen " << color_text(seen, first);
    return text.str();
}

// Made by run() on the steps thread, then read through a pointer by the loop's watch callback.
// Whoever closes fd sets it to -1, which keeps stop_programs() from closing it again after
// on_program_output() has done so.
struct Program {
    pid_t pid = -1;
    int fd = -1;
    std::string name;
    std::string partial;  // output after the last line end (loop thread)
};

// Connection and queue are used on the steps thread only, without the loop or the mutex.
// expect_packet() fills the queue while it waits, and connect() empties it when a name is
// connected again.
struct Client {
    uiclient::client connection;
    std::deque<uiclient::event> pending;  // received since the last packet expectation
};

// Two threads meet here. execute() and the step handlers run on the steps thread; on_notice() and
// on_program_output() run on the loop thread. The log, its position and the notice counter are
// shared under mutex_. A handler acts on the supervisor through loop(), then usually calls sync()
// so that the server has caught up, and an expectation looks through wait_until(). Handlers return
// false with error set, and the first failure ends the scenario.
class Runner {
public:
    // The path is made absolute first because the parent of a bare file name is empty. The options
    // are kept by reference and must outlive the runner.
    Runner(Supervisor &supervisor, const ScenarioOptions &options, std::vector<ScenarioStep> steps)
        : supervisor_(supervisor), options_(options), steps_(std::move(steps)),
          dir_(fs::absolute(options.file).parent_path())
    {}

    int execute();
    void on_notice(const std::string &line);  // loop thread
    // Set by run_scenario() once the loop has ended. Atomic because the steps thread reads it
    // without the mutex, in wait_until() and through the pointer given to on_loop().
    std::atomic<bool> stopping{false};

    using Handler = bool (Runner::*)(const std::vector<Token> &args, std::string &error);
    // The argument counts leave out the verb's own words. find_verb() enforces them, so a handler
    // may index args up to min_args without a check.
    struct Verb {
        const char *name;  // "expect frame" for the expectations
        size_t min_args, max_args;
        Handler run;
    };
    static const Verb kVerbs[];

private:
    Supervisor &supervisor_;
    const ScenarioOptions &options_;
    std::vector<ScenarioStep> steps_;
    fs::path dir_;
    std::chrono::milliseconds timeout_ = kDefaultTimeout;
    std::map<std::string, Client> clients_;
    // Empty while no client is chosen; client() then connects one. Otherwise it names an entry of
    // clients_, which disconnect() keeps true when it erases one.
    std::string current_client_;
    std::vector<std::unique_ptr<Program>> programs_;  // read by the loop through the pointers
    uint64_t backlight_changes_ = 0;                  // GPIO requests during the last clock step

    // Filled by the loop thread.
    std::mutex mutex_;
    std::condition_variable noticed_;
    // Counts up with each log line or frame. A count rather than a flag, so that a waiter can tell
    // whether anything came since it last looked, even while it was not waiting.
    uint64_t notices_ = 0;
    std::vector<std::string> log_;
    size_t log_checked_ = 0;  // lines before this one are behind the last log expectation

    // The result is an optional, and callers take an empty one as a sign that the loop no longer
    // serves them. The functions passed in capture this and copies, not references to a step's
    // local variables.
    template <class Fn>
    auto loop(Fn fn)
    {
        return on_loop(supervisor_, std::move(fn), &stopping);
    }
    void add_log(const std::string &line);
    template <class Pred>
    bool wait_until(Pred pred);
    bool sync(int rounds, std::string &error);
    bool send_keys(const std::vector<uint8_t> &codes, std::string &error);
    bool clock_step(long long ms, std::string &error);
    Client *client(std::string &error);
    bool substitute(const std::string &word, std::string &out, std::string &error) const;
    void on_program_output(Program &program);
    void stop_programs();
    void print_log_tail();

    bool press(const std::vector<Token> &args, std::string &error);
    bool release(const std::vector<Token> &args, std::string &error);
    bool key(const std::vector<Token> &args, std::string &error);
    bool hold(const std::vector<Token> &args, std::string &error);
    bool advance(const std::vector<Token> &args, std::string &error);
    bool connect(const std::vector<Token> &args, std::string &error);
    bool use(const std::vector<Token> &args, std::string &error);
    bool disconnect(const std::vector<Token> &args, std::string &error);
    bool send(const std::vector<Token> &args, std::string &error);
    bool run(const std::vector<Token> &args, std::string &error);
    bool setting(const std::vector<Token> &args, std::string &error);
    bool set_timeout(const std::vector<Token> &args, std::string &error);
    bool expect_packet(const std::vector<Token> &args, std::string &error);
    bool expect_frame(const std::vector<Token> &args, std::string &error);
    bool expect_panel(const std::vector<Token> &args, std::string &error);
    bool expect_backlight(const std::vector<Token> &args, std::string &error);
    bool expect_frames(const std::vector<Token> &args, std::string &error);
    bool expect_reboots(const std::vector<Token> &args, std::string &error);
    bool expect_log(const std::vector<Token> &args, std::string &error);
};

// Shown as "any" in error messages, yet compared like any other limit: a step with more than 1000
// arguments is refused.
constexpr size_t kAny = 1000;

// Names must match exactly, with a single space after "expect" however the scenario spaces the
// words. A new step needs a row here and a handler; a new expectation should also go into the list
// in find_verb()'s message.
const Runner::Verb Runner::kVerbs[] = {
    {"press", 1, 1, &Runner::press},
    {"release", 1, 1, &Runner::release},
    {"key", 1, kAny, &Runner::key},
    {"hold", 2, 2, &Runner::hold},
    {"advance", 1, 1, &Runner::advance},
    {"connect", 0, 1, &Runner::connect},
    {"use", 1, 1, &Runner::use},
    {"disconnect", 0, 1, &Runner::disconnect},
    {"send", 1, 2, &Runner::send},
    {"run", 1, kAny, &Runner::run},
    {"setting", 2, 2, &Runner::setting},
    {"timeout", 1, 1, &Runner::set_timeout},
    {"expect packet", 1, 2, &Runner::expect_packet},
    {"expect frame", 1, 1, &Runner::expect_frame},
    {"expect panel", 1, 1, &Runner::expect_panel},
    {"expect backlight", 1, 1, &Runner::expect_backlight},
    {"expect frames", 1, 1, &Runner::expect_frames},
    {"expect reboots", 1, 1, &Runner::expect_reboots},
    {"expect log", 1, 1, &Runner::expect_log},
};

// The verb of a step ("expect" takes the next word with it) and the count of
// words it takes.
bool find_verb(const std::vector<Token> &words, const Runner::Verb *&verb, std::string &error)
{
    // There must be at least one word; parse_scenario() skips blank lines before it asks. A quoted
    // "expect" is no keyword and ends up as an unknown step.
    bool expectation = words[0].text == "expect" && !words[0].quoted;
    std::string name = words[0].text;
    if (expectation) {
        if (words.size() < 2) {
            error = "expect what? (packet, frame, panel, backlight, frames, reboots, log)";
            return false;
        }
        name += " " + words[1].text;
    }
    for (const Runner::Verb &v : Runner::kVerbs) {
        if (name != v.name)
            continue;
        // For "expect frame a.png" there are three words, of which two are the verb, so one
        // argument is left.
        size_t args = words.size() - (expectation ? 2 : 1);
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
    error = "unknown step \"" + name + "\"";
    return false;
}

void Runner::add_log(const std::string &line)
{
    {
        // The line and the counter change under one lock, so a waiter that sees the new count also
        // finds the line. The lock is dropped before waking waiters and printing, so that neither
        // holds up the steps thread.
        std::lock_guard guard(mutex_);
        log_.push_back(line);
        ++notices_;
    }
    noticed_.notify_all();
    if (options_.verbose)
        std::printf("  | %s\n", line.c_str());
}

// Sorts notices by their prefix: "| " marks server output and is cut off, so "| ready" is logged
// as "server: ready". A frame only wakes the waiters and stays out of the log, where frames would
// crowd out the lines worth reading. The rest is logged as uisim's own.
void Runner::on_notice(const std::string &line)
{
    if (line.rfind("| ", 0) == 0) {
        add_log("server: " + line.substr(2));
    } else if (line.rfind("frame ", 0) == 0) {
        {
            std::lock_guard guard(mutex_);
            ++notices_;
        }
        noticed_.notify_all();
    } else {
        add_log("uisim: " + line);
    }
}

// Looks at pred() now and after every notice, until it holds or the
// timeout passes.
template <class Pred>
bool Runner::wait_until(Pred pred)
{
    auto deadline = steady::now() + timeout_;
    for (;;) {
        // The count is taken before pred() looks. A notice that arrives during the look then makes
        // notices_ differ from seen, and the wait below returns at once instead of sleeping
        // through the change.
        uint64_t seen;
        {
            std::lock_guard guard(mutex_);
            seen = notices_;
        }
        // Called without the mutex: expect_log()'s predicate locks it itself, and
        // expect_reboots()'s waits for the loop thread, which may need it in add_log(). Holding it
        // here would deadlock.
        if (pred())
            return true;
        std::unique_lock lock(mutex_);
        if (!noticed_.wait_until(lock, deadline, [&] { return notices_ != seen || stopping; })) {
            // At the deadline there is one last look, again without the lock. When this function
            // returns false, pred() was false at its last call, so what a predicate recorded as
            // seen matches the failure reported.
            lock.unlock();
            return pred();
        }
        if (stopping)
            return false;
    }
}

// The server has taken the keys and requests sent so far: it has read every
// key byte and answered the clock, which it does between other work.
bool Runner::sync(int rounds, std::string &error)
{
    for (int i = 0; i < rounds; ++i) {
        // Two layers of optional: the outer one is empty when the loop did not run the call, the
        // inner one when the server gave no reading. Both count as no answer.
        auto now = loop([this] { return supervisor_.now(); });
        if (!now || !*now) {
            error = "the server does not answer on its clock socket";
            return false;
        }
    }
    return true;
}

bool Runner::send_keys(const std::vector<uint8_t> &codes, std::string &error)
{
    backlight_changes_ = 0;  // a key lights the backlight and ends a blinking phase
    // The codes go in a single loop call, so they are handed over in order with no other work of
    // the loop between them. The returned true only gives loop() a value to report success with.
    if (!loop([this, codes] {
            for (uint8_t code : codes)
                supervisor_.key(code);
            return true;
        })) {
        error = "the simulator is stopping";
        return false;
    }
    return true;
}

// The clock moved by ms; counts the backlight requests it brought.
bool Runner::clock_step(long long ms, std::string &error)
{
    // Both readings and the step share one loop call, so nothing else the loop does is counted. A
    // counter that is lower afterwards has started again, and its new value is then the count: 7
    // to 9 gives 2, 40 to 3 gives 3.
    auto result = loop([this, ms] {
        uint64_t before = supervisor_.status().backlight.requests;
        std::optional<long long> now = supervisor_.advance(ms);
        uint64_t after = supervisor_.status().backlight.requests;
        return std::make_pair(now, after >= before ? after - before : after);
    });
    if (!result || !result->first) {
        error = "the server does not answer on its clock socket";
        return false;
    }
    backlight_changes_ = result->second;
    return true;
}

// A key by label, or a scan code 0..255.
std::optional<uint8_t> scan_code(const std::string &word)
{
    // Labels come before numbers: where a key is labelled 5, "press 5" means that key, and scan
    // code 5 is written 0x05.
    if (const KeypadKey *k = key_by_label(word))
        return k->scan;
    if (auto n = parse_number(word, 0, 255))
        return static_cast<uint8_t>(*n);
    return std::nullopt;
}

bool Runner::press(const std::vector<Token> &args, std::string &error)
{
    auto code = scan_code(args[0].text);
    return code ? send_keys({*code}, error) : fail(error, "not a scan code or key: " + args[0].text);
}

bool Runner::release(const std::vector<Token> &args, std::string &error)
{
    auto code = scan_code(args[0].text);
    // Bit 7 marks a release: the key with code 0x1e is let go with 0x9e. A code that already has
    // the bit is sent unchanged.
    return code ? send_keys({static_cast<uint8_t>(*code | 0x80)}, error)
                : fail(error, "not a scan code or key: " + args[0].text);
}

// Taps by label: "key 5", "key 1 2 3", "key 123#", "key select".
bool Runner::key(const std::vector<Token> &args, std::string &error)
{
    std::vector<uint8_t> codes;
    for (const Token &word : args) {
        std::vector<const KeypadKey *> keys;
        // The whole word is tried as a label first and spelled out character by character only if
        // there is none. So "select" is one key and "123#" is four.
        if (const KeypadKey *named = key_by_label(word.text)) {
            keys.push_back(named);
        } else {
            for (char c : word.text) {
                const KeypadKey *k = find_key(c);
                if (!k)
                    return fail(error, std::string("no key '") + c + "'");
                keys.push_back(k);
            }
        }
        for (const KeypadKey *k : keys)
            for (uint8_t code : tap_codes(*k))
                codes.push_back(code);
    }
    // Sent only once every word is resolved: an unknown key in the last word leaves the earlier
    // ones unsent.
    return send_keys(codes, error);
}

bool Runner::hold(const std::vector<Token> &args, std::string &error)
{
    const KeypadKey *k = key_by_label(args[0].text);
    if (!k)
        return fail(error, "no key \"" + args[0].text + "\"");
    auto ms = parse_number(args[1].text, 0, 1LL << 40);
    if (!ms)
        return fail(error, "not a time in ms: " + args[1].text);
    // The first code presses the key and the second, if the key has one, releases it after the
    // clock has moved. That release goes through send_keys(), which clears the backlight count, so
    // a later "expect backlight" does not see requests made during the hold.
    std::vector<uint8_t> codes = tap_codes(*k);
    if (!send_keys({codes[0]}, error) || !clock_step(*ms, error))
        return false;
    return codes.size() < 2 || send_keys({codes[1]}, error);
}

bool Runner::advance(const std::vector<Token> &args, std::string &error)
{
    auto ms = parse_number(args[0].text, 0, 1LL << 40);
    if (!ms)
        return fail(error, "not a time in ms: " + args[0].text);
    return clock_step(*ms, error);
}

bool Runner::connect(const std::vector<Token> &args, std::string &error)
{
    std::string name = args.empty() ? "main" : args[0].text;
    // Makes the entry if the name is new. A known name gets a new connection, and packets left
    // from the old one are dropped so that they cannot satisfy a later expectation.
    Client &c = clients_[name];
    c.pending.clear();
    if (std::error_code ec = c.connection.connect(uiclient::socket_path(supervisor_.root())))
        return fail(error, "cannot connect to the server: " + ec.message());
    current_client_ = name;
    // The new connection is the focus once the server has accepted it.
    return sync(1, error);
}

bool Runner::use(const std::vector<Token> &args, std::string &error)
{
    if (!clients_.count(args[0].text))
        return fail(error, "no client \"" + args[0].text + "\" (connect it first)");
    current_client_ = args[0].text;
    return true;
}

bool Runner::disconnect(const std::vector<Token> &args, std::string &error)
{
    // A copy, not a reference: it is still compared after the entry is erased and current_client_
    // may change.
    std::string name = args.empty() ? current_client_ : args[0].text;
    auto it = clients_.find(name);
    if (it == clients_.end())
        return fail(error, "no client \"" + name + "\"");
    it->second.connection.close();
    clients_.erase(it);
    if (name == current_client_)
        current_client_ = clients_.empty() ? std::string() : clients_.begin()->first;
    return sync(1, error);
}

// The current client; the first use connects one named "main".
Client *Runner::client(std::string &error)
{
    // connect() with no arguments takes the name "main" and makes it current, so the lookup below
    // finds that entry.
    if (current_client_.empty() && !connect({}, error))
        return nullptr;
    Client &c = clients_[current_client_];
    if (!c.connection.connected()) {
        error = "client \"" + current_client_ + "\" is not connected";
        return nullptr;
    }
    return &c;
}

bool Runner::send(const std::vector<Token> &args, std::string &error)
{
    if (args[0].text.size() != 1)
        return fail(error, "the command is one character, not \"" + args[0].text + "\"");
    Client *c = client(error);
    if (!c)
        return false;
    if (std::error_code ec = c->connection.send(args[0].text[0], args.size() > 1 ? args[1].text : ""))
        return fail(error, "cannot send: " + ec.message());
    return sync(kRequestSyncRounds, error);
}

// {root}, {dir} and {uidemo} are the simulator's; any other {NAME} is the
// environment variable NAME.
bool Runner::substitute(const std::string &word, std::string &out, std::string &error) const
{
    // One pass from left to right: inserted values are not searched again, so braces inside a
    // variable's value stay as they are. For "{root}/x" the name is "root", i goes on at 6, and
    // "/x" is copied at the end.
    out.clear();
    for (size_t i = 0; i < word.size();) {
        size_t open = word.find('{', i);
        size_t close = open == std::string::npos ? open : word.find('}', open);
        // With no opening brace left, or one that is not closed, the rest of the word is taken
        // literally: "a{b" stays "a{b".
        if (close == std::string::npos) {
            out += word.substr(i);
            break;
        }
        out += word.substr(i, open - i);
        std::string name = word.substr(open + 1, close - open - 1);
        if (name == "root") {
            out += supervisor_.root();
        } else if (name == "dir") {
            out += dir_.string();
        } else if (name == "uidemo") {
            out += default_demo();
        } else if (const char *value = std::getenv(name.c_str())) {
            out += value;
        } else {
            error = "{" + name + "} is neither root, dir, uidemo nor a variable of the environment";
            return false;
        }
        i = close + 1;
    }
    return true;
}

void Runner::on_program_output(Program &program)
{
    char buf[4096];
    ssize_t got = read(program.fd, buf, sizeof buf);
    // Zero means that the writing ends are closed, and a failed read is handled alike. An
    // unfinished last line is still logged. The watch goes before the descriptor is closed, since
    // the system may reuse its number for another file at once.
    if (got <= 0) {
        if (!program.partial.empty())
            add_log(program.name + ": " + program.partial);
        supervisor_.unwatch(program.fd);
        close(program.fd);
        program.fd = -1;
        return;
    }
    program.partial.append(buf, static_cast<size_t>(got));
    // A read may end in the middle of a line. From "ab\ncd" the line "ab" is logged and "cd" waits
    // in partial for the next read.
    for (size_t end; (end = program.partial.find('\n')) != std::string::npos;) {
        add_log(program.name + ": " + program.partial.substr(0, end));
        program.partial.erase(0, end + 1);
    }
}

// Starts a program beside the scenario (a client under test); its output
// becomes log lines. It is stopped at the end of the scenario.
bool Runner::run(const std::vector<Token> &args, std::string &error)
{
    std::vector<std::string> argv_text;
    for (const Token &word : args) {
        std::string text;
        if (!substitute(word.text, text, error))
            return false;
        argv_text.push_back(text);
    }
    // Only a relative path with a slash is taken from the scenario's directory: in /t/s,
    // "../bin/x" becomes /t/bin/x. A bare name is left as it is.
    fs::path program = argv_text[0];
    if (program.is_relative() && argv_text[0].find('/') != std::string::npos)
        argv_text[0] = (dir_ / program).lexically_normal().string();
    int out[2];
    // Close-on-exec keeps later programs from inheriting these ends. A stray copy of the writing
    // end would keep the pipe open after its own program had ended.
    if (pipe2(out, O_CLOEXEC) != 0)
        return fail(error, std::string("pipe: ") + std::strerror(errno));
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = emu::spawn_child(argv_text, null_fd, out[1], out[1]);
    // The program holds its own copies. If this writing end stayed open here, reading would not
    // come to an end when the program exits.
    close(out[1]);
    close(null_fd);
    if (pid < 0) {
        close(out[0]);
        return fail(error, std::string("fork: ") + std::strerror(errno));
    }
    // The loop thread does the reading and must not block there. The flag belongs to the reading
    // end alone; the program's writes behave as usual.
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    programs_.push_back(
        std::make_unique<Program>(Program{pid, out[0], fs::path(argv_text[0]).filename().string(), {}}));
    // The callback keeps this raw pointer. It stays valid when programs_ grows, because the vector
    // moves the unique_ptrs and not the Program objects. The object may be freed only after its
    // watch is gone, the order that stop_programs() follows.
    Program *started = programs_.back().get();
    return loop([this, started] {
               supervisor_.watch(started->fd, [this, started] { on_program_output(*started); });
               return true;
           })
        .has_value();
}

void Runner::stop_programs()
{
    // Order matters: the children are stopped first, then the loop thread drops the watches and
    // descriptors still open, and only then are the objects freed to which the callbacks point.
    for (const auto &p : programs_)
        emu::stop_child(p->pid, kProgramStopGrace);
    loop([this] {
        for (const auto &p : programs_) {
            if (p->fd < 0)
                continue;
            supervisor_.unwatch(p->fd);
            close(p->fd);
            p->fd = -1;
        }
        return true;
    });
    programs_.clear();
}

bool Runner::setting(const std::vector<Token> &args, std::string &error)
{
    const std::string &name = args[0].text, &value = args[1].text;
    if (!valid_setting(name, value))
        return fail(error, "a setting is NAME VALUE, without quotes or line ends inside");
    // Reading, changing and writing back happen in one loop call, so no other work of the loop can
    // come between and have its change overwritten. The other settings are kept.
    auto done = loop([this, name, value] {
        emu::Terminal &terminal = supervisor_.terminal();
        Settings settings = parse_settings(terminal.read_registry_entry("dev/syscfg", "syscfg"));
        set_setting(settings, name, value);
        terminal.write_settings(settings);
        return true;
    });
    return done ? true : fail(error, "the simulator is stopping");
}

bool Runner::set_timeout(const std::vector<Token> &args, std::string &error)
{
    // From 1 ms to an hour. The new limit holds for later steps until the next "timeout".
    auto ms = parse_number(args[0].text, 1, 3600000);
    if (!ms)
        return fail(error, "not a time in ms: " + args[0].text);
    timeout_ = std::chrono::milliseconds(*ms);
    return true;
}

// Written the way "expect packet" takes it, so a packet shown in a failure can be copied into the
// scenario.
std::string packet_text(const uiclient::event &ev)
{
    return std::string(1, static_cast<char>(ev.kind)) + " " + quoted(ev.text);
}

// The first matching packet among those received since the last packet
// expectation; it and those before it are used up.
bool Runner::expect_packet(const std::vector<Token> &args, std::string &error)
{
    if (args[0].text.size() != 1)
        return fail(error, "the packet type is one character (K, I or C)");
    Client *c = client(error);
    if (!c || !sync(1, error))
        return false;
    char type = args[0].text[0];
    auto matches = [&](const uiclient::event &ev) {
        return static_cast<char>(ev.kind) == type && (args.size() < 2 || ev.text == args[1].text);
    };
    // Has its own loop instead of wait_until(): packets are read from the client's connection on
    // this thread and bring no notice from the supervisor.
    auto deadline = steady::now() + timeout_;
    for (;;) {
        for (auto it = c->pending.begin(); it != c->pending.end(); ++it) {
            if (matches(*it)) {
                c->pending.erase(c->pending.begin(), it + 1);
                return true;
            }
        }
        // Rounded up, so that a last 0.4 ms still waits 1 ms instead of counting as none. Once the
        // deadline has passed nothing more is read, but packets already queued have been looked
        // at.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now());
        std::optional<uiclient::event> ev;
        std::error_code ec;
        if (left.count() > 0)
            ec = c->connection.next_event(ev, left);
        if (ev) {
            c->pending.push_back(*ev);
            continue;
        }
        std::string seen;
        for (const uiclient::event &p : c->pending)
            seen += (seen.empty() ? "" : ", ") + packet_text(p);
        error = "expected the packet " + std::string(1, type) +
                (args.size() > 1 ? " " + quoted(args[1].text) : "") +
                "; received since the last packet expectation: " + (seen.empty() ? "none" : seen) +
                (ec ? " (" + ec.message() + ")" : "");
        return false;
    }
}

// The frame equals the PNG (the path is relative to the scenario). When it
// does not, the frame is written beside it as NAME_actual.png; --update
// writes the PNG itself, from the frame that stays.
bool Runner::expect_frame(const std::vector<Token> &args, std::string &error)
{
    if (!sync(1, error))
        return false;
    fs::path path = dir_ / args[0].text;
    emu::Terminal &terminal = supervisor_.terminal();
    if (options_.update) {
        // Frames come as the clients draw: the one that stays for a moment is taken.
        auto deadline = steady::now() + timeout_;
        std::unique_lock lock(mutex_);
        // Each notice, log lines included, starts the quiet time again: with notices at 0, 200 and
        // 400 ms the frame is taken at about 700 ms. If things never settle, the deadline ends the
        // loop and the frame shown then is written.
        for (uint64_t seen = notices_; steady::now() < deadline; seen = notices_)
            if (!noticed_.wait_for(lock, kFrameSettled, [&] { return notices_ != seen; }))
                break;
        // Released before the frame is read and the file written, so that the loop thread can go
        // on logging meanwhile.
        lock.unlock();
        if (!emu::write_frame_png(terminal.panel().frame, path.string()))
            return fail(error, "cannot write " + path.string());
        std::printf("wrote %s\n", path.c_str());
        return true;
    }
    emu::Frame expected{};
    if (!emu::read_frame_png(path.string(), expected))
        return fail(error, "cannot read " + path.string() + " (uisim --scenario FILE --update writes it)");
    // Kept outside the predicate so that the difference and the _actual file below show the very
    // frame that was compared last.
    emu::Frame seen{};
    if (wait_until([&] {
            seen = terminal.panel().frame;
            return seen == expected;
        }))
        return true;
    // "menu.png" gives "menu_actual.png" in the same directory.
    fs::path actual = path.parent_path() / (path.stem().string() + "_actual.png");
    bool written = emu::write_frame_png(seen, actual.string());
    error = "the frame is not " + args[0].text + ": " + frame_difference(expected, seen) +
            (written ? "; the frame is in " + actual.string() : "; cannot write " + actual.string());
    return false;
}

bool Runner::expect_panel(const std::vector<Token> &args, std::string &error)
{
    const std::string &want = args[0].text;
    if (want != "on" && want != "off" && want != "bright" && want != "dim")
        return fail(error, "expect panel on, off, bright or dim");
    if (!sync(1, error))
        return false;
    std::string seen;
    if (wait_until([&] {
            emu::PanelState panel = supervisor_.terminal().panel();
            seen = power_step(panel);
            // "on" asks only whether the panel is on; the other three must equal the name that
            // power_step() gives its state.
            return want == "on" ? panel.on : seen == want;
        }))
        return true;
    error = "expected the panel " + want + ", seen " + seen;
    return false;
}

// on: lit and not blinking in the last clock step; off: dark; blinking: the
// line was switched at least twice during the last clock step, and no key
// came after it.
bool Runner::expect_backlight(const std::vector<Token> &args, std::string &error)
{
    const std::string &want = args[0].text;
    if (want != "on" && want != "off" && want != "blinking")
        return fail(error, "expect backlight on, off or blinking");
    if (!sync(1, error))
        return false;
    // Fixed before the wait: the count changes only through steps, and no other step runs
    // meanwhile. So "blinking" cannot become true by waiting, and after a blinking clock step "on"
    // cannot either; "off" looks at the line's state alone.
    bool blinking = backlight_changes_ >= 2;
    std::string seen;
    if (wait_until([&] {
            int state = supervisor_.terminal().backlight().state;
            seen = std::string(state == 1   ? "on"
                               : state == 0 ? "off"
                                            : "never set") +
                   (blinking ? ", blinking during the last clock step" : "");
            if (want == "blinking")
                return blinking;
            return want == "on" ? state == 1 && !blinking : state == 0;
        }))
        return true;
    error = "expected the backlight " + want + ", seen " + seen + " (" + std::to_string(backlight_changes_) +
            " requests in it)";
    return false;
}

// "expect frames 12" or "expect frames >=12".
bool Runner::expect_frames(const std::vector<Token> &args, std::string &error)
{
    bool at_least = args[0].text.rfind(">=", 0) == 0;
    // For ">=12" the number starts at index 2. The upper limit keeps the value positive, so the
    // casts to uint64_t below change nothing.
    auto n = parse_number(args[0].text.substr(at_least ? 2 : 0), 0, 1LL << 62);
    if (!n)
        return fail(error, "expect frames N or >=N");
    if (!sync(1, error))
        return false;
    uint64_t seen = 0;
    if (wait_until([&] {
            seen = supervisor_.terminal().panel().frames;
            // Without ">=" the count must be exactly N when it is looked at; one that has already
            // run past N does not match.
            return at_least ? seen >= static_cast<uint64_t>(*n) : seen == static_cast<uint64_t>(*n);
        }))
        return true;
    error = "expected " + args[0].text + " frames, seen " + std::to_string(seen);
    return false;
}

bool Runner::expect_reboots(const std::vector<Token> &args, std::string &error)
{
    auto n = parse_number(args[0].text, 0, 1 << 30);
    if (!n)
        return fail(error, "expect reboots N");
    int seen = -1;
    // Unlike the other expectations this one does not begin with sync(), since the server may be
    // down in the middle of a reboot. A running server process is waited for first, and sync()
    // follows once the count is right.
    if (wait_until([&] {
            auto status = loop([this] { return supervisor_.status(); });
            seen = status ? status->reboots : -1;
            return status && seen == *n && status->server_pid > 0;
        }))
        return sync(1, error);  // the new server is up once it answers on its clock socket
    error = "expected " + std::to_string(*n) + " reboots, seen " + std::to_string(seen);
    return false;
}

// A line of the server's or a started program's output, or of uisim's
// notices, holds the text; the lines up to it are used up.
bool Runner::expect_log(const std::vector<Token> &args, std::string &error)
{
    const std::string &text = args[0].text;
    if (!sync(1, error))
        return false;
    bool found = wait_until([&] {
        std::lock_guard guard(mutex_);
        for (size_t i = log_checked_; i < log_.size(); ++i) {
            if (log_[i].find(text) != std::string::npos) {
                log_checked_ = i + 1;
                return true;
            }
        }
        return false;
    });
    if (!found)
        error = "no log line with " + quoted(text) + " since the last log expectation";
    return found;
}

void Runner::print_log_tail()
{
    std::lock_guard guard(mutex_);
    // With 45 lines the tail starts at index 15. An empty log makes both values 0, and nothing is
    // printed.
    size_t from = log_.size() > kLogShown ? log_.size() - kLogShown : 0;
    if (from == log_.size())
        return;
    std::printf("the last %zu log lines:\n", log_.size() - from);
    for (size_t i = from; i < log_.size(); ++i)
        std::printf("  %s\n", log_[i].c_str());
}

int Runner::execute()
{
    std::string error;
    // The server is up once it answers on its clock socket; on a busy machine
    // that may take more than one connection attempt of the supervisor.
    bool ok = false;
    for (int attempt = 0; attempt < kStartAttempts && !ok && !stopping; ++attempt)
        ok = sync(1, error);
    // number counts the steps begun: the failed one is steps_[number - 1].
    size_t number = 0;
    for (; ok && number < steps_.size(); ++number) {
        const ScenarioStep &step = steps_[number];
        const Verb *verb = nullptr;
        // Cannot fail here: parse_scenario() accepts a step only if this same lookup succeeds, so
        // verb is not null below.
        find_verb(step.words, verb, error);  // checked when the file was read
        if (options_.verbose)
            std::printf("%s:%d: %s\n", options_.file.c_str(), step.line, step.source.c_str());
        // A blank in the verb's name tells that it took two words of the step, which are left out
        // of the arguments.
        size_t skip = std::string_view(verb->name).find(' ') != std::string_view::npos ? 2 : 1;
        std::vector<Token> args(step.words.begin() + static_cast<long>(skip), step.words.end());
        ok = (this->*(verb->run))(args, error);
    }
    // Reached after success and failure alike, and while the loop still runs in the normal case,
    // as the removal of the watches needs it.
    stop_programs();
    for (auto &[name, c] : clients_)
        c.connection.close();
    if (ok) {
        std::printf("%s: passed (%zu steps)\n", options_.file.c_str(), steps_.size());
        return 0;
    }
    // Zero here means that the start failed: a step that fails has already been counted by the
    // loop's ++number, and an empty scenario that started has returned above.
    if (number == 0)
        std::printf("%s: the simulated terminal did not start: %s\n", options_.file.c_str(), error.c_str());
    else
        std::printf("%s:%d: step %zu failed: %s\n  %s\n", options_.file.c_str(), steps_[number - 1].line,
                    number, steps_[number - 1].source.c_str(), error.c_str());
    print_log_tail();
    return 1;
}

}  // namespace

// Checks verbs and argument counts for the whole text before a step runs; the values of arguments
// are judged when their step runs. On failure steps may hold those read before the bad line.
bool parse_scenario(const std::string &text, std::vector<ScenarioStep> &steps, std::string &error)
{
    std::istringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        // Skipped lines count too, so the numbers match those in an editor.
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t first = line.find_first_not_of(" \t");
        // A # starts a comment only as the first character after blanks; elsewhere it is part of a
        // word, as in "key 123#".
        if (first == std::string::npos || line[first] == '#')
            continue;
        ScenarioStep step{number, line.substr(first), {}};
        const Runner::Verb *verb = nullptr;
        std::string why;
        if (!tokenize(line, step.words, why) || !find_verb(step.words, verb, why)) {
            error = "line " + std::to_string(number) + ": " + why + "\n  " + step.source;
            return false;
        }
        steps.push_back(std::move(step));
    }
    return true;
}

int run_scenario(Supervisor &supervisor, const ScenarioOptions &options)
{
    std::ifstream in(options.file, std::ios::binary);
    if (!in) {
        std::printf("%s: cannot read the scenario\n", options.file.c_str());
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::vector<ScenarioStep> steps;
    std::string error;
    // Done before the supervisor's loop starts, so a faulty scenario ends here without running
    // anything.
    if (!parse_scenario(text.str(), steps, error)) {
        std::printf("%s: %s\n", options.file.c_str(), error.c_str());
        return 1;
    }
    Runner runner(supervisor, options, std::move(steps));
    // The supervisor keeps its listeners: this one outlives the runner and must know.
    auto alive = std::make_shared<Runner *>(&runner);
    // Registered before the loop and the steps start, so no notice of the run is missed. The
    // listener owns a share of the pointer, which is cleared once the steps have ended; later
    // notices then do nothing.
    supervisor.on_notice([alive](const std::string &line) {
        if (*alive)
            (*alive)->on_notice(line);
    });
    int status = 1;
    std::thread steps_thread([&] {
        status = runner.execute();
        // Quitting is posted to the loop, as this is another thread. It lets run() below return
        // after the last step.
        supervisor.post([&supervisor] { supervisor.quit(); });
    });
    // This thread is the loop thread until the steps are done or the run is interrupted.
    supervisor.run();
    // Interrupted: the steps give up waiting for the loop.
    runner.stopping = true;
    // Must come before the runner goes out of scope, since the thread uses it. The join also makes
    // status readable here without a lock.
    steps_thread.join();
    *alive = nullptr;
    std::fflush(stdout);
    return status;
}

}  // namespace uisim
