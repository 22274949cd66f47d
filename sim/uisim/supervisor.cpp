// SPDX-License-Identifier: GPL-2.0-only
// The supervisor's loop: signals, the server's output, device events posted
// by the emulator thread, the frame picture and the backlight summary.
#include "uisim/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "emu/child.h"
#include "emu/frame_png.h"
#include "uiclient_wire.h"

#include <nlohmann/json.hpp>

namespace uisim {
namespace {

using namespace std::chrono_literals;

constexpr auto kFrameInterval = 50ms;  // frame.png is written at most this often
constexpr auto kBlinkGap = 100ms;      // backlight changes closer than this are blinking
constexpr auto kBlinkSettled = 250ms;  // no change for this long ends a blinking phase
constexpr auto kStopGrace = 2s;        // SIGTERM, then SIGKILL
// Limit for the whole wait in clock_request, not for one poll: the polls there last at most 100 ms
// each, and the deadline is checked between them.
constexpr int kClockTimeoutMs = 10000;
constexpr auto kClockConnectWait = 2s;

// Shared by the constructor and the destructor, so the set that is unblocked at the end is the one
// that was blocked at the start.
sigset_t supervised_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGCHLD})
        sigaddset(&set, sig);
    return set;
}

std::string status_text(int status)
{
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// The dot-current levels as the emulator reports them ("171 74 203").
std::string levels_text(const std::string &levels)
{
    if (levels == "171 74 203")
        return "levels bright";
    if (levels == "17 17 17")
        return "levels dim";
    return "levels " + levels;
}

}  // namespace

// A pipe of the server's standard output or error, split into lines as they
// come.
struct Supervisor::ChildStream {
    // -1 while no pipe is open; the loops that poll or drain the streams skip such an entry.
    int fd = -1;
    // What came after the last line break, held until the rest of the line or the end of the file
    // arrives.
    std::string partial;
};

struct Supervisor::Child {
    // Set to -1 by whoever has waited for the process, on_signal or stop_server, so the other does
    // not signal or wait for a number that may belong to another process by then.
    int pid = -1;
    // Standard output first, then standard error.
    ChildStream streams[2];
};

Supervisor::Supervisor(SupervisorOptions options) : options_(std::move(options))
{
    // Blocked before the emulator thread starts, so only signalfd sees them.
    sigset_t set = supervised_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd_ < 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("uisim: ") + std::strerror(errno));

    emu::TerminalOptions terminal_options;
    terminal_options.root = options_.root;
    terminal_options.icons_dir = options_.icons;
    terminal_options.record_requests = false;
    terminal_ = std::make_unique<emu::Terminal>(terminal_options);
    terminal_->on_event([this](const emu::Event &event) { post_device_event(event); });
    child_ = std::make_unique<Child>();
    if (options_.virtual_time && !write_client_clock())
        throw std::runtime_error("uisim: cannot write " + root() + "/" + kClientClockFile + ": " +
                                 std::strerror(errno));
}

Supervisor::~Supervisor()
{
    // The listener captures this, so it is taken off before anything it uses is torn down.
    terminal_->on_event({});
    // Comes before the descriptors are closed, since it still reads the tap. After a finished
    // run() there is no process left to stop and little remains to do.
    stop_server();
    if (clock_fd_ >= 0)
        close(clock_fd_);
    for (int fd : {wake_[0], wake_[1], signal_fd_, tap_fd_})
        if (fd >= 0)
            close(fd);
    // Destroyed here by hand so that the emulator is gone before the signals are unblocked; as a
    // plain member it would outlive this body.
    terminal_.reset();
    sigset_t set = supervised_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

const std::string &Supervisor::root() const { return terminal_->root(); }

void Supervisor::on_notice(std::function<void(const std::string &)> listener)
{
    listeners_.push_back(std::move(listener));
}

void Supervisor::on_tap_record(std::function<void(const std::string &)> listener)
{
    tap_listeners_.push_back(std::move(listener));
}

// The descriptor stays the caller's: neither watch nor unwatch closes it. It is polled from the
// next round of run() on. If one number is added twice, just the first callback is called, while
// unwatch removes both entries.
void Supervisor::watch(int fd, std::function<void()> on_readable)
{
    watches_.emplace_back(fd, std::move(on_readable));
}

void Supervisor::unwatch(int fd)
{
    std::erase_if(watches_, [fd](const auto &w) { return w.first == fd; });
}

void Supervisor::post(std::function<void()> fn)
{
    {
        std::lock_guard lock(posted_mutex_);
        posted_.push_back(std::move(fn));
    }
    // Written after the function is queued, so the woken loop finds it. A full pipe makes the
    // write fail without loss: the bytes already in it wake the loop just as well.
    char byte = 0;
    [[maybe_unused]] ssize_t n = write(wake_[1], &byte, 1);
}

void Supervisor::post_device_event(const emu::Event &event)
{
    {
        std::lock_guard lock(posted_mutex_);
        device_events_.push_back(event);
    }
    char byte = 0;
    [[maybe_unused]] ssize_t n = write(wake_[1], &byte, 1);
}

void Supervisor::notice(const std::string &line)
{
    for (const auto &listener : listeners_)
        listener(line);
}

// The current round is still finished, tick() included. The flag is a plain bool and does not wake
// poll, so a call from another thread has to go through post().
void Supervisor::quit() { quitting_ = true; }

void Supervisor::run()
{
    notice("root " + root());
    start_server();
    start_demo();
    while (!quitting_) {
        // Rebuilt each round, because a restart replaces the pipes and callbacks change the
        // watches. The first three slots are fixed; poll ignores a negative descriptor, so a
        // missing tap keeps its place and reports nothing.
        std::vector<pollfd> fds{{signal_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}, {tap_fd_, POLLIN, 0}};
        for (const ChildStream &s : child_->streams)
            if (s.fd >= 0)
                fds.push_back({s.fd, POLLIN, 0});
        // Slots 3 up to here are the server's pipes, the ones from here on the front ends'
        // watches.
        size_t first_watch = fds.size();
        for (const auto &[fd, fn] : watches_)
            fds.push_back({fd, POLLIN, 0});

        // After EINTR the revents are still the zeros set above, so the round falls through to
        // tick().
        if (poll(fds.data(), fds.size(), next_timeout_ms()) < 0 && errno != EINTR)
            throw std::runtime_error(std::string("uisim: poll: ") + std::strerror(errno));
        if (fds[0].revents)
            on_signal();
        if (fds[1].revents)
            run_posted();
        if (fds[2].revents)
            on_tap();
        // Any event counts, not just POLLIN: a pipe whose writer has gone may report only POLLHUP,
        // and the read then finds the end of the file.
        for (size_t i = 3; i < first_watch; ++i)
            if (fds[i].revents)
                on_child_output(fds[i].fd);
        // A watch callback may change the watches: look each one up again.
        for (size_t i = first_watch; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            for (const auto &[fd, fn] : watches_)
                if (fd == fds[i].fd) {
                    // Copied before the call: a callback that unwatches its own descriptor would
                    // otherwise destroy the function while it runs. The break matters for the same
                    // reason, as the iterators into watches_ may be invalid afterwards.
                    auto callback = fn;
                    callback();
                    break;
                }
        }
        tick();
    }
    // Stopped here and not in stop_server, so that the demo lives on through a restart of the
    // server.
    if (demo_pid_ > 0)
        emu::stop_child(demo_pid_, kStopGrace);
    stop_server();
    notice("stopped");
}

void Supervisor::start_server()
{
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        notice(std::string("cannot start the server: ") + std::strerror(errno));
        return;
    }
    std::vector<std::string> args{options_.server, "--root", root()};
    if (options_.virtual_time)
        args.emplace_back("--virtual-time");
    // The socket is bound before the server starts, so the path given with --tap already exists.
    // When that fails the server runs without the tap, and lock_ stays false.
    open_tap();
    if (tap_fd_ >= 0)
        args.insert(args.end(), {"--debug", "protocol", "--tap", root() + "/run/tap"});
    // A restarted server starts unlocked.
    lock_ = false;
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = emu::spawn_child(args, null_fd, out[1], err[1]);
    close(null_fd);
    // The supervisor's own copies of the write ends have to go, or the pipes would not reach end
    // of file when the server exits.
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        notice(std::string("cannot start the server: ") + std::strerror(errno));
        return;
    }
    // Non-blocking: a restart within a loop round may reuse the numbers of
    // descriptors that round polled.
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    child_->pid = pid;
    child_->streams[0] = {out[0], {}};
    child_->streams[1] = {err[0], {}};
    notice("server started (pid " + std::to_string(pid) + ")");
}

// The demo finds the server's socket itself and reconnects after a reboot;
// its output goes straight to uisim's.
void Supervisor::start_demo()
{
    if (options_.demo.empty())
        return;
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    demo_pid_ = emu::spawn_child({options_.demo, "--root", root()}, null_fd, 1, 2);
    close(null_fd);
    if (demo_pid_ < 0)
        notice(std::string("cannot start the demo: ") + std::strerror(errno));
    else
        notice("demo started (pid " + std::to_string(demo_pid_) + ")");
}

void Supervisor::stop_server()
{
    // The connection belongs to the server being stopped; with -1 here the next clock_request
    // connects to its successor.
    if (clock_fd_ >= 0) {
        close(clock_fd_);
        clock_fd_ = -1;
    }
    if (child_->pid > 0) {
        emu::stop_child(child_->pid, kStopGrace);
        // With -1 here on_signal passes over this child, so a deliberate stop brings no "server
        // ended" notice.
        child_->pid = -1;
    }
    // The server is gone: what it wrote is all in the pipes and the tap.
    if (tap_fd_ >= 0)
        on_tap();
    for (ChildStream &s : child_->streams) {
        // Reads until the pipe is empty or at its end. At the end read_stream has already closed
        // it and set fd to -1; if another process still holds the write end, the read gives EAGAIN
        // and the pipe is closed below.
        while (s.fd >= 0 && read_stream(s)) {
        }
        if (s.fd >= 0)
            close_stream(s);
    }
}

void Supervisor::restart_server()
{
    // The emulator, its root, the tap socket and the demo stay as they are; open_tap finds the
    // socket open and returns.
    stop_server();
    start_server();
}

void Supervisor::on_signal()
{
    signalfd_siginfo info;
    while (read(signal_fd_, &info, sizeof info) == sizeof info) {
        if (info.ssi_signo != SIGCHLD) {
            quit();
            continue;
        }
        int status = 0;
        // Pending SIGCHLDs merge into one, so both children are checked for each signal read.
        // Waiting by pid leaves the status of other children alone. A server that ends by itself
        // is reported but not started again here.
        if (child_->pid > 0 && waitpid(child_->pid, &status, WNOHANG) == child_->pid) {
            child_->pid = -1;
            notice("server ended (" + status_text(status) + ")");
        }
        if (demo_pid_ > 0 && waitpid(demo_pid_, &status, WNOHANG) == demo_pid_) {
            demo_pid_ = -1;
            notice("demo ended (" + status_text(status) + ")");
        }
    }
}

void Supervisor::on_child_output(int fd)
{
    // Looked up by number: a stream closed earlier in the same round matches nothing and is left
    // alone.
    for (ChildStream &s : child_->streams)
        if (s.fd == fd)
            read_stream(s);
}

// Passes on the whole lines that have come; at end of file the rest too.
// False when nothing more is there now.
bool Supervisor::read_stream(ChildStream &s)
{
    char buf[4096];
    ssize_t got = read(s.fd, buf, sizeof buf);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return false;
    if (got <= 0) {
        close_stream(s);
        return false;
    }
    s.partial.append(buf, static_cast<size_t>(got));
    // "ab\ncd" gives the notice "| ab" and leaves "cd"; when "e\n" follows, the notice is "| cde".
    for (size_t end; (end = s.partial.find('\n')) != std::string::npos;) {
        notice("| " + s.partial.substr(0, end));
        s.partial.erase(0, end + 1);
    }
    return true;
}

void Supervisor::close_stream(ChildStream &s)
{
    if (!s.partial.empty())
        notice("| " + s.partial);
    close(s.fd);
    // Sets fd back to -1 and empties partial, so the stream is neither polled nor closed twice.
    s = {};
}

void Supervisor::run_device_events()
{
    std::vector<emu::Event> events;
    {
        std::lock_guard lock(posted_mutex_);
        events.swap(device_events_);
    }
    for (const emu::Event &event : events)
        on_device_event(event);
}

void Supervisor::run_posted()
{
    char drain[256];
    while (read(wake_[0], drain, sizeof drain) > 0) {
    }
    run_device_events();
    std::vector<std::function<void()>> work;
    {
        std::lock_guard lock(posted_mutex_);
        work.swap(posted_);
    }
    for (auto &fn : work)
        fn();
}

void Supervisor::on_device_event(const emu::Event &event)
{
    switch (event.kind) {
    case emu::Event::Frame:
        // Only marked here. tick() writes the picture at its own pace, from the panel as it is by
        // then.
        frame_dirty_ = true;
        notice("frame " + event.text);
        break;
    case emu::Event::Power:
        notice("display " + event.text);
        break;
    case emu::Event::Levels:
        // Every wake-up sends the bright levels twice: only changes are told.
        if (event.text != levels_shown_) {
            levels_shown_ = event.text;
            notice(levels_text(event.text));
        }
        break;
    case emu::Event::Backlight:
        on_backlight(std::stoi(event.text));
        break;
    case emu::Event::ServiceRequest:
        on_service_request(event.text);
        break;
    }
}

// The blinking phase toggles the line every few milliseconds: a change is
// told once the line has kept it for a moment, and a run of quick changes as
// one blinking phase.
void Supervisor::on_backlight(int state)
{
    if (state == backlight_state_)
        return;
    auto now_time = steady::now();
    // With a change at 0 ms pending, one at 5 ms falls within the 100 ms gap and starts the phase
    // with a single notice. Later toggles find blinking_ set and just move backlight_changed_ on.
    if (backlight_pending_ && now_time - backlight_changed_ < kBlinkGap && !blinking_) {
        blinking_ = true;
        notice("backlight blinking");
    }
    backlight_state_ = state;
    backlight_changed_ = now_time;
    backlight_pending_ = true;
}

void Supervisor::settle_backlight(steady::time_point now_time)
{
    auto quiet = now_time - backlight_changed_;
    if (!backlight_pending_ || quiet < (blinking_ ? kBlinkSettled : kBlinkGap))
        return;
    backlight_pending_ = false;
    blinking_ = false;
    // A run of changes that ends in the state last told gives no on or off notice.
    if (backlight_state_ != backlight_shown_) {
        backlight_shown_ = backlight_state_;
        notice(backlight_state_ ? "backlight on" : "backlight off");
    }
}

void Supervisor::on_service_request(const std::string &text)
{
    if (text.find("start reboot") == std::string::npos) {
        notice("service request \"" + text + "\"");
        return;
    }
    ++reboots_;
    notice("reboot " + std::to_string(reboots_) + ": restarting the server");
    restart_server();
}

void Supervisor::write_frame()
{
    std::string path = root() + "/frame.png";
    std::string partial = path + ".part";
    // Written under another name and then renamed over the old picture, so a reader of frame.png
    // does not meet a half-written file.
    if (emu::write_frame_png(terminal_->panel().frame, partial))
        rename(partial.c_str(), path.c_str());
    // Cleared even if the write failed; otherwise tick() would try the same frame again every 50
    // ms.
    frame_dirty_ = false;
    frame_written_ = steady::now();
}

int Supervisor::next_timeout_ms()
{
    auto now_time = steady::now();
    steady::duration wait = steady::duration::max();
    if (frame_dirty_)
        wait = std::min(wait, frame_written_ + kFrameInterval - now_time);
    // These limits have to match those in settle_backlight: a shorter one here would wake the loop
    // before there is anything to settle, a longer one would delay the notice.
    if (backlight_pending_)
        wait = std::min(wait, backlight_changed_ + (blinking_ ? kBlinkSettled : kBlinkGap) - now_time);
    // Nothing is due, so poll waits without a limit.
    if (wait == steady::duration::max())
        return -1;
    // The cast cuts off fractions, so one is added to avoid waking too early: 12.7 ms becomes 13.
    // A time already past, such as -30 ms, becomes 1.
    return static_cast<int>(
        std::max<long long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count() + 1));
}

void Supervisor::tick()
{
    auto now_time = steady::now();
    if (frame_dirty_ && now_time - frame_written_ >= kFrameInterval)
        write_frame();
    settle_backlight(now_time);
}

// The server's protocol tap, passed on to the front ends and read for the
// lock: the server logs its lock only as free text.
void Supervisor::open_tap()
{
    // The socket outlives a restart: the next server sends to the same path.
    if (tap_fd_ >= 0)
        return;
    const std::string path = root() + "/run/tap";
    sockaddr_un address;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // A socket file left in the root by an earlier run would make bind fail.
    unlink(path.c_str());
    if (fd < 0 || !uiclient::unix_address(path, address) ||
        bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        notice("cannot read the protocol tap at " + path + ": " + std::strerror(errno));
        if (fd >= 0)
            close(fd);
        return;
    }
    tap_fd_ = fd;
}

void Supervisor::on_tap()
{
    // 131072 bytes; each recv takes one datagram, and what exceeds the buffer is cut off.
    std::vector<char> buf(1 << 17);
    for (ssize_t n; (n = recv(tap_fd_, buf.data(), buf.size(), 0)) > 0;) {
        const std::string datagram(buf.data(), static_cast<size_t>(n));
        // Listeners get the datagram as it came, before any check that it is JSON.
        for (const auto &listener : tap_listeners_)
            listener(datagram);
        // The last argument turns exceptions off: bad input gives a discarded value, which
        // is_object() below rejects.
        const nlohmann::json record = nlohmann::json::parse(buf.data(), buf.data() + n, nullptr, false);
        if (!record.is_object() || record.value("kind", "") != "request" || record.value("cmd", "") != "o" ||
            !record.contains("power") || !record["power"].is_string())
            continue;
        const std::string power = record["power"];
        // Other words such as "dison" leave the lock alone, and a repeated "lock" is not told
        // again.
        if ((power != "lock" && power != "unlock") || lock_ == (power == "lock"))
            continue;
        lock_ = power == "lock";
        notice(lock_ ? "lock on" : "lock off");
    }
}

void Supervisor::key(uint8_t scan_code) { terminal_->key(scan_code); }

std::optional<long long> Supervisor::advance(long long ms)
{
    std::optional<long long> now = clock_request("advance " + std::to_string(ms));
    if (!now)
        return now;
    client_clock_ms_ += ms;
    const bool written = write_client_clock();
    if (!written && !client_clock_failed_)
        notice("cannot write " + root() + "/" + kClientClockFile + ": " + std::strerror(errno));
    client_clock_failed_ = !written;
    return now;
}

// Replaced whole, so that a reader never sees half a number.
bool Supervisor::write_client_clock()
{
    const std::string path = root() + "/" + kClientClockFile, partial = path + ".partial";
    return static_cast<bool>(std::ofstream(partial, std::ios::trunc) << client_clock_ms_ << "\n") &&
           rename(partial.c_str(), path.c_str()) == 0;
}

std::string Supervisor::client_clock_env() const
{
    return options_.virtual_time ? "UICLIENT_CLOCK=" + root() + "/" + kClientClockFile : std::string();
}

std::optional<long long> Supervisor::now() { return clock_request("now"); }

std::optional<long long> Supervisor::settle() { return clock_request("settle"); }

// A server that has just been started may not listen yet: it is given a
// moment.
bool Supervisor::connect_clock()
{
    const std::string path = root() + "/run/clock";
    auto deadline = steady::now() + kClockConnectWait;
    for (;;) {
        clock_fd_ = uiclient::connect_unix(path);
        if (clock_fd_ >= 0)
            return true;
        // Without a server there is nothing to wait for, so it gives up after the first attempt;
        // otherwise it tries every 10 ms until the deadline.
        if (child_->pid <= 0 || steady::now() > deadline) {
            notice(std::string("clock: ") + std::strerror(errno));
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// One line to run/clock and its reply. The server may print and send tap
// records while it runs the timers, so both are drained meanwhile.
std::optional<long long> Supervisor::clock_request(const std::string &line)
{
    if (!options_.virtual_time)
        return std::nullopt;
    if (clock_fd_ < 0 && !connect_clock())
        return std::nullopt;
    // Keys typed before the clock step are the server's before it.
    if (child_->pid > 0 && !terminal_->wait_keys_read())
        notice("clock: the server has not read the keys");
    std::string request = line + "\n";
    if (send(clock_fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        close(clock_fd_);
        clock_fd_ = -1;
        notice("clock: the server does not answer");
        return std::nullopt;
    }
    std::string reply;
    auto deadline = steady::now() + std::chrono::milliseconds(kClockTimeoutMs);
    while (reply.find('\n') == std::string::npos && steady::now() < deadline) {
        std::vector<pollfd> fds{{clock_fd_, POLLIN, 0}, {tap_fd_, POLLIN, 0}};
        for (const ChildStream &s : child_->streams)
            if (s.fd >= 0)
                fds.push_back({s.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR)
            break;
        if (fds[1].revents)
            on_tap();
        for (size_t i = 2; i < fds.size(); ++i)
            if (fds[i].revents)
                on_child_output(fds[i].fd);
        if (!fds[0].revents)
            continue;
        char buf[256];
        ssize_t got = read(clock_fd_, buf, sizeof buf);
        if (got <= 0)
            break;
        reply.append(buf, static_cast<size_t>(got));
    }
    // What the server wrote and recorded before its reply, and what the
    // timers did to the emulator, are told before the reply. Calls posted
    // meanwhile wait for the loop: run here, they would see the clock as it
    // was before this request.
    if (tap_fd_ >= 0)
        on_tap();
    for (ChildStream &s : child_->streams)
        while (s.fd >= 0 && read_stream(s)) {
        }
    run_device_events();
    long long t = 0;
    if (std::sscanf(reply.c_str(), "now %lld", &t) == 1)
        return t;
    notice("clock: " + (reply.empty() ? std::string("no reply") : reply.substr(0, reply.find('\n'))));
    if (reply.empty()) {
        close(clock_fd_);
        clock_fd_ = -1;
    }
    return std::nullopt;
}

Status Supervisor::status() const
{
    // Filled by position, so the order must stay that of the fields in Status.
    return {child_->pid, reboots_, terminal_->panel(), terminal_->backlight(), lock_};
}

}  // namespace uisim
