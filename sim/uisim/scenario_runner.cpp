// SPDX-License-Identifier: GPL-2.0-only
// The scenario runner. Steps run on a thread of their own and reach the
// supervisor through its loop (on_loop), so that the loop goes on serving the
// devices, the server's output and reboots while a step waits. Every
// expectation waits, for a bounded time, until it holds: the server and the
// clients answer asynchronously, and each notice of the supervisor (a frame,
// a log line, a device change) makes the runner look again.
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
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "emu/child.h"
#include "emu/frame_png.h"
#include "monitor.h"
#include "text_escapes.h"
#include "uiclient.h"
#include "uisim/keys.h"
#include "uisim/loop_call.h"
#include "uisim/panel_power.h"
#include "uisim/programs.h"
#include "uisim/settings_entry.h"

namespace uisim::scenario {

// Bytes as a scenario writes them: printable characters as they are, the
// others escaped.
std::string quoted(const std::string &bytes)
{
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

std::optional<long long> parse_number(const std::string &word, long long low, long long high)
{
    try {
        size_t used = 0;
        long long value = std::stoll(word, &used, 0);
        if (used == word.size() && value >= low && value <= high)
            return value;
    } catch (const std::exception &) {
    }
    return std::nullopt;
}

bool fail(std::string &error, std::string message)
{
    error = std::move(message);
    return false;
}

const KeypadKey *key_by_label(const std::string &label)
{
    return label.size() == 1 ? find_key(label[0]) : find_key(std::string_view(label));
}

const char *source_label(Source source)
{
    static const char *const labels[] = {"tap", "log", "trace", "prog", "uisim"};
    return labels[static_cast<int>(source)];
}

bool is_log_line(const std::string &line)
{
    static const std::regex form(R"(^[^ :]+: L[0-9]+ [^ ]+ \([^ ()]*:[0-9]+\): )");
    return std::regex_search(line, form);
}

void Runner::add_output(Source source, const std::string &line)
{
    {
        std::lock_guard guard(mutex_);
        output_.push_back({source, line});
        ++notices_;
    }
    noticed_.notify_all();
    if (options_.verbose)
        std::printf("  %-5s %s\n", source_label(source), line.c_str());
}

size_t Runner::output_size()
{
    std::lock_guard guard(mutex_);
    return output_.size();
}

void Runner::on_notice(const std::string &line)
{
    if (line.rfind("| ", 0) == 0) {
        const std::string text = line.substr(2);
        add_output(is_log_line(text) ? Source::log : Source::trace, "server: " + text);
    } else if (line.rfind("frame ", 0) == 0 || line.rfind("lock ", 0) == 0) {
        {
            std::lock_guard guard(mutex_);
            ++notices_;
        }
        noticed_.notify_all();
    } else {
        add_output(Source::uisim, "uisim: " + line);
    }
}

// A record as uictl monitor prints it, without its column's padding.
void Runner::on_tap_record(const std::string &datagram)
{
    const nlohmann::json record = nlohmann::json::parse(datagram, nullptr, false);
    if (!record.is_object())
        return;
    const std::string line = uitools::monitor_line(record);
    add_output(Source::tap, line.substr(std::min(line.find_first_not_of(' '), line.size())));
}

// The clock's barrier: the server has carried out every key and request sent
// so far, by the scenario and by its programs, and written what they queued.
bool Runner::settle(std::string &error)
{
    auto now = loop([this] { return supervisor_.settle(); });
    if (!now || !*now)
        return fail(error, "the server does not answer on its clock socket");
    return true;
}

bool Runner::settle_step(const std::vector<Token> &, std::string &error) { return settle(error); }

// Nothing draws any more: no program of the scenario runs, and nothing came
// (a frame, a log line, a reboot) while the server settled, so that it has
// carried out every key and request sent. The
// server draws only when asked or when its timers, stopped with the clock,
// run out.
bool Runner::drawing_done()
{
    auto notices = [this] {
        std::lock_guard guard(mutex_);
        return notices_;
    };
    const uint64_t before = notices();
    std::string ignored;
    return !programs_running() && settle(ignored) && !programs_running() && notices() == before;
}

bool Runner::send_keys(const std::vector<uint8_t> &codes, std::string &error)
{
    backlight_changes_ = 0;  // a key lights the backlight and ends a blinking phase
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
    return code ? send_keys({static_cast<uint8_t>(*code | 0x80)}, error)
                : fail(error, "not a scan code or key: " + args[0].text);
}

// Taps by label: "key 5", "key 1 2 3", "key 123#", "key select". Each tap
// waits until the programs are idle, as a step would.
bool Runner::key(const std::vector<Token> &args, std::string &error)
{
    std::vector<const KeypadKey *> keys;
    for (const Token &word : args) {
        if (const KeypadKey *named = key_by_label(word.text)) {
            keys.push_back(named);
            continue;
        }
        for (char c : word.text) {
            const KeypadKey *k = find_key(c);
            if (!k)
                return fail(error, std::string("no key '") + c + "'");
            keys.push_back(k);
        }
    }
    for (size_t i = 0; i < keys.size(); ++i)
        if ((i > 0 && !wait_idle(error)) || !send_keys(tap_codes(*keys[i]), error))
            return false;
    return true;
}

bool Runner::hold(const std::vector<Token> &args, std::string &error)
{
    const KeypadKey *k = key_by_label(args[0].text);
    if (!k)
        return fail(error, "no key \"" + args[0].text + "\"");
    auto ms = parse_number(args[1].text, 0, 1LL << 40);
    if (!ms)
        return fail(error, "not a time in ms: " + args[1].text);
    std::vector<uint8_t> codes = tap_codes(*k);
    if (!send_keys({codes[0]}, error) || !wait_idle(error) || !clock_step(*ms, error))
        return false;
    return codes.size() < 2 || (wait_idle(error) && send_keys({codes[1]}, error));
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
    Client &c = clients_[name];
    c.pending.clear();
    if (std::error_code ec = c.connection.connect(uiclient::socket_path(supervisor_.root())))
        return fail(error, "cannot connect to the server: " + ec.message());
    current_client_ = name;
    // The new connection is the focus once the server has accepted it.
    return settle(error);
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
    std::string name = args.empty() ? current_client_ : args[0].text;
    auto it = clients_.find(name);
    if (it == clients_.end())
        return fail(error, "no client \"" + name + "\"");
    it->second.connection.close();
    clients_.erase(it);
    if (name == current_client_)
        current_client_ = clients_.empty() ? std::string() : clients_.begin()->first;
    return settle(error);
}

// The current client; the first use connects one named "main".
Client *Runner::client(std::string &error)
{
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
    return settle(error);
}

bool Runner::setting(const std::vector<Token> &args, std::string &error)
{
    const std::string &name = args[0].text, &value = args[1].text;
    if (!valid_setting(name, value))
        return fail(error, "a setting is NAME VALUE, without quotes or line ends inside");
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
    auto ms = parse_number(args[0].text, 1, 3600000);
    if (!ms)
        return fail(error, "not a time in ms: " + args[0].text);
    timeout_ = std::chrono::milliseconds(*ms);
    return true;
}

void Runner::print_log_tail()
{
    const std::vector<OutputLine> tail = log_tail();
    if (tail.empty())
        return;
    std::printf("the last %zu log lines:\n", tail.size());
    for (const OutputLine &line : tail)
        std::printf("  %s\n", line.text.c_str());
}

// The last lines of output, without the protocol records.
std::vector<OutputLine> Runner::log_tail()
{
    std::vector<OutputLine> tail;
    std::lock_guard guard(mutex_);
    for (auto it = output_.rbegin(); it != output_.rend() && tail.size() < kLogShown; ++it)
        if (it->source != Source::tap)
            tail.push_back(*it);
    return {tail.rbegin(), tail.rend()};
}

// The frame after step index as a PNG in the report's folder, once the
// server has taken what the step sent; an unchanged frame keeps its file.
fs::path Runner::report_frame(size_t index)
{
    std::string ignored;
    settle(ignored);
    const emu::Frame frame = supervisor_.terminal().panel().frame;
    if (report_frame_ && *report_frame_ == frame)
        return report_frame_file_;
    char name[32];
    std::snprintf(name, sizeof name, "step-%03zu.png", index + 1);
    fs::path file = place_.report / name;
    if (!emu::write_frame_png(frame, file.string()))
        return {};
    report_frame_ = frame;
    report_frame_file_ = file;
    return file;
}

ScenarioRecord Runner::record_of(std::vector<StepResult> results, std::string start_error, double seconds)
{
    ScenarioRecord record;
    record.file = place_.file;
    record.steps = steps_;
    record.results = std::move(results);
    record.start_error = std::move(start_error);
    record.log_tail = log_tail();
    record.seconds = seconds;
    record.report = place_.report;
    return record;
}

// A failed frame's pictures (expected, seen, differences) copied into the
// report's folder as step-NNN-expected.png and so on.
std::vector<fs::path> Runner::report_pictures(size_t index)
{
    static const char *const kinds[] = {"expected", "seen", "diff"};
    std::vector<fs::path> copies;
    for (size_t i = 0; i < failed_pictures_.size() && i < std::size(kinds); ++i) {
        char name[48];
        std::snprintf(name, sizeof name, "step-%03zu-%s.png", index + 1, kinds[i]);
        fs::path copy = place_.report / name;
        std::error_code ec;
        if (fs::copy_file(failed_pictures_[i], copy, fs::copy_options::overwrite_existing, ec))
            copies.push_back(copy);
    }
    return copies;
}

ScenarioRecord Runner::execute()
{
    std::string error;
    const steady::time_point started = steady::now();
    if (!place_.report.empty()) {
        std::error_code ec;
        fs::create_directories(place_.report, ec);
    }
    // The server is up once it answers on its clock socket; on a busy machine
    // that may take more than one connection attempt of the supervisor.
    bool ok = false;
    for (int attempt = 0; attempt < kStartAttempts && !ok && !stopping; ++attempt)
        ok = settle(error);
    const std::string start_error = ok ? std::string() : error;
    std::vector<StepResult> results;
    for (size_t index = 0; ok && index < steps_.size(); ++index) {
        const ScenarioStep &step = steps_[index];
        const Verb *verb = nullptr;
        find_verb(step.words, verb, error);  // checked when the file was read
        if (options_.verbose)
            std::printf("%s:%d: %s\n", place_.file.c_str(), step.line, step.source.c_str());
        std::vector<Token> args(step.words.begin() + static_cast<long>(verb_words(*verb)), step.words.end());
        const steady::time_point step_started = steady::now();
        const size_t output_from = output_size();
        step_ = &step;
        failed_pictures_.clear();
        // What the programs do with the steps before is done before this one
        // acts; what they do from now on is this step's doing.
        ok = verb->kind != Kind::action || wait_idle(error);
        if (verb->kind == Kind::action)
            acted_step_ = index;
        ok = ok && (this->*(verb->run))(args, error);
        // What the clients did meanwhile is carried out before the next step.
        if (ok && verb->kind != Kind::plain)
            ok = settle(error);
        StepResult result{index,
                          ok,
                          ok ? std::string() : error,
                          std::chrono::duration<double>(steady::now() - step_started).count(),
                          {},
                          {},
                          {}};
        if (!place_.report.empty()) {
            result.frame = report_frame(index);
            result.pictures = report_pictures(index);
        }
        {
            std::lock_guard guard(mutex_);
            result.output.assign(output_.begin() + static_cast<long>(output_from), output_.end());
        }
        results.push_back(std::move(result));
    }
    stop_programs();
    close_idle_socket();
    for (auto &[name, c] : clients_)
        c.connection.close();
    const double seconds = std::chrono::duration<double>(steady::now() - started).count();
    if (ok)
        std::printf("%s: passed (%zu steps)\n", place_.file.c_str(), steps_.size());
    else if (results.empty())
        std::printf("%s: the simulated terminal did not start: %s\n", place_.file.c_str(), error.c_str());
    else
        std::printf("%s:%d: step %zu failed: %s\n  %s\n", place_.file.c_str(),
                    steps_[results.size() - 1].line, results.size(),
                    steps_[results.size() - 1].source.c_str(), error.c_str());
    if (!ok)
        print_log_tail();
    return record_of(std::move(results), start_error, seconds);
}

}  // namespace uisim::scenario
