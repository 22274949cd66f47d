// SPDX-License-Identifier: GPL-2.0-only
// Inside the scenario files: the runner that the parser's verb table points
// into, the steps' shared helpers and the limits they wait with. The
// parser is scenario_parser.cpp, the runner and its steps
// scenario_runner.cpp, the expectations scenario_expect.cpp, the frame
// comparison scenario_frames.cpp, the programs started beside a scenario
// scenario_programs.cpp, the wait until they are idle scenario_idle.cpp, the
// JUnit and HTML reports scenario_report.cpp, a run of several scenarios
// scenario_suite.cpp.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emu/terminal.h"
#include "uiclient.h"
#include "uisim/client_programs.h"
#include "uisim/keys.h"
#include "uisim/loop_call.h"
#include "uisim/process_view.h"
#include "uisim/scenario.h"

namespace uisim::scenario {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr auto kDefaultTimeout = 5s;
constexpr auto kFrameSettled = 300ms;  // --update: a frame that stays this long is the one written
constexpr auto kProgramStopGrace = 2s;
constexpr size_t kLogShown = 30;
constexpr int kStartAttempts = 5;
// Under the root: the socket the client library of the programs a scenario
// starts reports idle and busy to (UICLIENT_IDLE).
constexpr const char *kIdleSocket = "run/idle";
// Waiting for the programs to be idle, the runner looks again at once when a
// report comes, else after kIdleFirstLook, doubled up to kIdleLastLook while
// nothing comes: a program without the library sends no reports, and one
// that ends sends none.
constexpr auto kIdleFirstLook = 1ms;
constexpr auto kIdleLastLook = 16ms;

// A datagram of the idle socket, and the sender's pid as the kernel gives it
// (-1 when it came without).
struct IdleDatagram {
    pid_t sender = -1;
    std::string text;
};
// The next datagram queued on the socket (recvmsg flags); nothing when none is.
std::optional<IdleDatagram> receive_idle_datagram(int fd, int flags);

// The last report of a process whose library tells the runner (UICLIENT_IDLE).
struct IdleReport {
    bool idle = false;
    long long clock_ms = -1;  // idle on uiclient::clock at this time; -1: on no clock
    size_t since_step = 0;    // the step that had acted last when it came
};

struct Client {
    uiclient::client connection;
    std::deque<uiclient::event> pending;  // received since the last packet expectation
};

// An area of the frame, in pixels.
struct Area {
    int x, y, w, h;
};

// The pixels that differ outside the masked areas.
struct FrameDifference {
    int count = 0;
    int x0 = 160, x1 = -1, y0 = 128, y1 = -1;  // the box around them
    size_t first = 0;                          // the first in reading order
};

// "X,Y,W,H" inside the frame, W and H at least 1.
std::optional<Area> parse_area(const std::string &word);
FrameDifference compare_frames(const emu::Frame &expected, const emu::Frame &seen,
                               const std::vector<Area> &masks);
// The count, the box and the first pixel with its expected and seen colour.
std::string difference_text(const FrameDifference &d, const emu::Frame &expected, const emu::Frame &seen);
// The frame seen, dimmed, with the differing pixels in red and the masked areas tinted.
emu::Frame difference_picture(const emu::Frame &expected, const emu::Frame &seen,
                              const std::vector<Area> &masks);

// Where a line of a scenario's output came from: the server's protocol tap,
// the server's log lines (__debug_log), its other output (trace lines), a
// program the scenario started, uisim's own notices.
enum class Source { tap, log, trace, program, uisim };

struct OutputLine {
    Source source;
    // "server: ...", "NAME: ..." for a program, "uisim: ..."; a tap record
    // as uictl monitor prints it.
    std::string text;
};

// "tap", "log", "trace", "prog", "uisim".
const char *source_label(Source source);
// A line of the server's output is a log line when it has the log's form,
// "PROGRAM: L<level> FUNCTION (MODULE:LINE): MESSAGE".
bool is_log_line(const std::string &line);

// What a step did, for the reports.
struct StepResult {
    size_t index = 0;  // into the scenario's steps
    bool passed = false;
    std::string error;
    double seconds = 0;
    fs::path frame;                  // the frame after the step (--report); empty: none
    std::vector<fs::path> pictures;  // a failed frame's expected, actual and difference pictures
    std::vector<OutputLine> output;  // the protocol records and lines that came during the step
};

// A scenario run as the reports tell it.
struct ScenarioRecord {
    std::string file;
    std::vector<ScenarioStep> steps;
    std::vector<StepResult> results;  // the steps run, in order; the last one failed unless all passed
    std::string start_error;          // the file was not read or the terminal did not start; no step ran
    std::vector<OutputLine> log_tail;
    double seconds = 0;
    fs::path report;  // the folder of its HTML report; empty: none

    bool passed() const { return start_error.empty() && (results.empty() || results.back().passed); }
};

// A JUnit XML file: each scenario is a test suite, each step a test case
// with its protocol records and lines; the steps after a failure are
// skipped. False when it cannot be written.
bool write_junit(const std::string &path, const std::vector<ScenarioRecord> &records);
// DIR/index.html: every step with its outcome, the frame after it and what
// came during it, the pictures of a failed frame beside it. The PNGs are
// already in DIR.
bool write_html_report(const fs::path &dir, const ScenarioRecord &record);
// DIR/index.html for several scenarios: each with its outcome and a link to
// its own report.
bool write_html_index(const fs::path &dir, const std::vector<ScenarioRecord> &records);

// A frame --update wrote in this run.
struct UpdatedFrame {
    emu::Frame frame;
    std::vector<Area> masks;
    std::string step;  // "FILE:LINE"
};

// What the scenarios of one run share.
struct RunState {
    std::map<fs::path, UpdatedFrame> updated;  // by the PNG's absolute path
    fs::path out;                              // the frames seen of failed steps; empty: not made yet

    // The folder for a scenario's failed frames (sub empty: the run has one
    // scenario), made when first asked for: under --out, the report's
    // folder, or a new folder under the temporary directory.
    std::optional<fs::path> out_folder(const std::string &sub, std::string &error);
};

// One scenario of a run: its file, its sub-folder of the report and output
// folders (empty when the run has one scenario) and its report's folder.
struct ScenarioPlace {
    std::string file;
    std::string sub;
    fs::path report;  // empty: no report
};

class Runner {
public:
    Runner(Supervisor &supervisor, const ScenarioOptions &options, ScenarioPlace place, RunState &run,
           std::vector<ScenarioStep> steps)
        : supervisor_(supervisor), options_(options), place_(std::move(place)), run_(run),
          steps_(std::move(steps)), dir_(fs::absolute(place_.file).parent_path())
    {}

    ScenarioRecord execute();
    void on_notice(const std::string &line);          // loop thread
    void on_tap_record(const std::string &datagram);  // loop thread
    std::atomic<bool> stopping{false};

    using Handler = bool (Runner::*)(const std::vector<Token> &args, std::string &error);
    enum class Kind {
        plain,        // nothing else: timeout, use, settle
        expectation,  // the server settles after it
        action,       // lets something act: the programs are idle before it, the server settles after it
    };
    struct Verb {
        const char *name;  // "expect frame" for the expectations
        size_t min_args, max_args;
        Handler run;
        Kind kind;
    };

    // The steps, one per verb of the parser's table.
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
    bool settle_step(const std::vector<Token> &args, std::string &error);
    bool expect_packet(const std::vector<Token> &args, std::string &error);
    bool expect_frame(const std::vector<Token> &args, std::string &error);
    bool expect_panel(const std::vector<Token> &args, std::string &error);
    bool expect_backlight(const std::vector<Token> &args, std::string &error);
    bool expect_frames(const std::vector<Token> &args, std::string &error);
    bool expect_reboots(const std::vector<Token> &args, std::string &error);
    bool expect_log(const std::vector<Token> &args, std::string &error);
    bool expect_no_packet(const std::vector<Token> &args, std::string &error);
    bool expect_frame_unchanged(const std::vector<Token> &args, std::string &error);
    bool expect_no_log(const std::vector<Token> &args, std::string &error);

private:
    Supervisor &supervisor_;
    const ScenarioOptions &options_;
    const ScenarioPlace place_;
    RunState &run_;
    std::vector<ScenarioStep> steps_;
    const ScenarioStep *step_ = nullptr;  // the step running
    fs::path dir_;
    std::chrono::milliseconds timeout_ = kDefaultTimeout;
    std::map<std::string, Client> clients_;
    std::string current_client_;
    std::vector<std::unique_ptr<Program>> programs_;  // read by the loop through the pointers
    int idle_fd_ = -1;                                // ROOT/run/idle, read on the loop thread and the steps'
    std::unique_ptr<SocketQueues> queues_;
    GroupMembers members_;
    std::map<pid_t, unsigned long long> cpu_seen_;  // each thread's time on the CPU at the last look
    std::atomic<size_t> acted_step_{0};             // the last step that acted
    uint64_t backlight_changes_ = 0;                // GPIO requests during the last clock step
    std::vector<fs::path> failed_pictures_;         // of the last failed frame expectation
    std::optional<emu::Frame> report_frame_;        // the last frame written to the report
    fs::path report_frame_file_;

    // Filled by the loop thread.
    std::mutex mutex_;
    std::condition_variable noticed_;
    uint64_t notices_ = 0;
    std::vector<OutputLine> output_;
    size_t log_checked_ = 0;  // lines before this one are behind the last log expectation
    std::map<pid_t, IdleReport> reports_;
    uint64_t report_count_ = 0;

    template <class Fn>
    auto loop(Fn fn)
    {
        return on_loop(supervisor_, std::move(fn), &stopping);
    }
    void add_output(Source source, const std::string &line);
    size_t output_size();
    template <class Pred>
    bool wait_until(Pred pred);
    template <class Pred>
    bool wait_for(Pred pred, steady::duration limit);
    bool settle(std::string &error);
    bool watch_span(const Token &keyword, const Token &span, const std::function<bool()> &came, bool &seen,
                    std::string &error);
    bool update_frame(const fs::path &path, const std::string &name, const std::vector<Area> &masks,
                      std::string &error);
    std::string where() const;
    std::string keep_failed_frame(const std::string &base, fs::path expected_file, const emu::Frame &expected,
                                  const emu::Frame &seen, const std::vector<Area> &masks);
    bool programs_running();
    bool drawing_done();
    fs::path report_frame(size_t index);
    std::vector<fs::path> report_pictures(size_t index);
    ScenarioRecord record_of(std::vector<StepResult> results, std::string start_error, double seconds);
    bool send_keys(const std::vector<uint8_t> &codes, std::string &error);
    bool clock_step(long long ms, std::string &error);
    Client *client(std::string &error);
    void reap_programs();
    bool open_idle_socket(std::string &error);
    void read_idle_reports();
    void close_idle_socket();
    bool wait_idle(std::string &error);
    std::string not_idle(const Program &program, const std::vector<ProcessView> &members);
    std::string member_not_idle(const ProcessView &member, const std::optional<IdleReport> &report);
    void stop_programs();
    void print_log_tail();
    std::vector<OutputLine> log_tail();
};

// Words split at blanks; "..." holds blanks and the text escapes.
bool tokenize(const std::string &line, std::vector<Token> &words, std::string &error);

// The verb of a step ("expect" takes the next one or two words with it, the
// longest name in the table that fits); false with the reason when there is
// none or the count of words does not fit.
bool find_verb(const std::vector<Token> &words, const Runner::Verb *&verb, std::string &error);
// The words of a verb's name: the step's words before its arguments.
size_t verb_words(const Runner::Verb &verb);

// Bytes as a scenario writes them: printable characters as they are, the
// others escaped.
std::string quoted(const std::string &bytes);

std::optional<long long> parse_number(const std::string &word, long long low, long long high);
// Sets error to message; false.
bool fail(std::string &error, std::string message);
const KeypadKey *key_by_label(const std::string &label);

// Looks at pred() now and after every notice, until it holds or the
// timeout passes.
template <class Pred>
bool Runner::wait_until(Pred pred)
{
    return wait_for(pred, timeout_);
}

template <class Pred>
bool Runner::wait_for(Pred pred, steady::duration limit)
{
    auto deadline = steady::now() + limit;
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard guard(mutex_);
            seen = notices_;
        }
        if (pred())
            return true;
        std::unique_lock lock(mutex_);
        if (!noticed_.wait_until(lock, deadline, [&] { return notices_ != seen || stopping; })) {
            lock.unlock();
            return pred();
        }
        if (stopping)
            return false;
    }
}

}  // namespace uisim::scenario
