// SPDX-License-Identifier: GPL-2.0-only
// vmlink: the harness's hands on the terminal image in qemu-system-arm
// (scripts/vm-lib.sh): the flash disks made as a simulated terminal has
// them, the device emulator's link (frames, requests, keys), a shell in the
// guest and qemu's QMP socket. Each command connects, does its work and
// ends; a failure is one line on standard error and exit status 1.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "emu/frame_png.h"
#include "emu/terminal.h"
#include "emu/vm_link.h"
#include "uiclient_wire.h"

namespace {

using namespace std::chrono_literals;
using args = command_args;
using steady = std::chrono::steady_clock;

// The default of 10000 is repeated in take_timeout and has to be changed in both places. Only link
// and sh take --timeout; the commands on the QMP socket use a fixed ten seconds.
constexpr const char *usage = R"(usage: vmlink COMMAND ARGS...

  disks DIR                      the flash partitions fla5, fla6, fla7 and hwinfo
                                 (and syscfg, a symbolic link to fla5) as a
                                 simulated terminal has them, seeded alike
  link SOCKET [--timeout MS] REQUEST...
                                 requests to the device emulator in the guest
                                 (SOCKET: the host end of its virtio port), in
                                 order; each answer printed on a line. Besides
                                 the emulator's own (key HH..., keys, panel,
                                 backlight, requests FROM, clear):
                                   frame-png FILE  the last frame as a PNG
                                   wait-frames N   until the panel has taken N
                                                   frames; prints how many
                                   wait-keys       until the guest has read
                                                   every key queued
  sh SOCKET [--timeout MS] COMMAND
                                 COMMAND in a subshell of the guest's harness
                                 shell (SOCKET: its virtio console); prints its
                                 output and exits with its status. What it
                                 starts in the background runs on after it
  qmp SOCKET JSON...             each command on qemu's QMP socket; prints each
                                 return value
  qmp-events SOCKET              prints qemu's events, one JSON line each,
                                 until qemu goes away
  screen PPM PLACE FILE          the frame on a screen (a PPM of the whole
                                 mode, as QMP's screendump writes it) at the
                                 top left (PLACE top-left) or in the middle
                                 (centre), as a PNG; fails when the rest of the
                                 screen is not black or the frame's pixels are
                                 not the 6-bit ones widened. Prints the screen's
                                 size and where the frame is
  writes SOCKET                  the write requests each disk has taken since
                                 qemu started (QMP's query-blockstats), a line
                                 "DEVICE COUNT" each

--timeout (default 10000) bounds each wait; the sockets are waited for as long.
)";

// The error for what trying again cannot cure. run_link tells it apart from other runtime errors,
// which it retries until its deadline.
struct failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads a whole, non-negative decimal number; what names the argument in the error.
long long number(const std::string &text, const char *what)
{
    // stoll stops at the first character it cannot use, so end must reach the end of the text:
    // "12x" gives 12 with end 2 of 3 and is refused. Its exceptions for no digits or a value out
    // of range are swallowed here, so every bad input ends in the one message below.
    try {
        size_t end = 0;
        const long long value = std::stoll(text, &end);
        if (end == text.size() && value >= 0)
            return value;
    } catch (const std::exception &) {
    }
    throw failure(std::string(what) + " must be a number, not '" + text + "'");
}

// Takes "--timeout MS" from the front of the arguments.
std::chrono::milliseconds take_timeout(args &a)
{
    // Only the front is looked at, so callers must have removed the socket first. The pair is
    // erased, and what stays in a is the command's own arguments.
    if (a.size() >= 2 && a[0] == "--timeout") {
        const auto ms = std::chrono::milliseconds(number(a[1], "--timeout"));
        a.erase(a.begin(), a.begin() + 2);
        return ms;
    }
    return 10000ms;
}

// A connection to a UNIX socket, tried until the deadline: qemu makes its
// sockets as it starts, and the harness may ask a moment before.
int connect_until(const std::string &path, steady::time_point deadline)
{
    sockaddr_un address{};
    if (!uiclient::unix_address(path, address))
        throw failure(path + ": path too long for a socket");
    // The deadline is checked after an attempt, so at least one is made even when it has already
    // passed. Each attempt gets a fresh socket, since one whose connect failed cannot portably be
    // used again.
    for (;;) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            throw failure(std::string("socket: ") + std::strerror(errno));
        if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
            return fd;
        // Taken before close, which may change errno.
        const std::string error = std::strerror(errno);
        close(fd);
        if (steady::now() >= deadline)
            throw failure(path + ": " + error);
        std::this_thread::sleep_for(50ms);
    }
}

// Lines from a socket, each waited for until the deadline.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    ~LineReader() { close(fd_); }
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    // The next line without its line end; nothing at the end of the
    // connection or past the deadline.
    std::optional<std::string> line(std::optional<steady::time_point> deadline)
    {
        // One read may bring half a line or several, so it reads only while the buffer holds no
        // line end. Lines already buffered are returned without touching the socket, even past the
        // deadline.
        for (size_t end; (end = input_.find('\n')) == std::string::npos;) {
            // To poll, -1 means wait without limit, which is what a missing deadline asks for.
            // With a deadline 1500 ms away it waits up to 1500; once that has passed the value is
            // held at 0, because a negative one would wait for ever.
            int wait_ms = -1;
            if (deadline)
                wait_ms = static_cast<int>(std::max<long long>(
                    0, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - steady::now())
                           .count()));
            pollfd p{fd_, POLLIN, 0};
            char chunk[4096];
            // A timeout, a poll error and the end of the connection all come out as 0 or less and
            // end the wait alike. An unfinished last line is then not returned.
            ssize_t n = poll(&p, 1, wait_ms) > 0 ? read(fd_, chunk, sizeof chunk) : 0;
            if (n <= 0)
                return std::nullopt;
            input_.append(chunk, static_cast<size_t>(n));
        }
        const size_t end = input_.find('\n');
        std::string text = input_.substr(0, end);
        input_.erase(0, end + 1);
        // A terminal ends its lines with CR LF; without this the CR would stay in the text handed
        // back.
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        return text;
    }

    // The text has to go out in a single write; a partial one counts as a failure.
    void send(const std::string &text)
    {
        if (write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw failure(std::string("write: ") + std::strerror(errno));
    }

private:
    int fd_;
    std::string input_;
};

// ---- The device emulator's link ----

// A field "name=value" of an answer, as a number.
long long field(const std::string &answer, const std::string &name)
{
    const size_t at = answer.find(name + "=");
    if (at == std::string::npos)
        throw failure("no " + name + " in '" + answer + "'");
    return std::stoll(answer.substr(at + name.size() + 1));
}

// Asks again until ready says the answer will do or the deadline has passed.
std::string ask_until(emu::LinkClient &link, const std::string &request, steady::time_point deadline,
                      const std::function<bool(const std::string &)> &ready)
{
    // The request is sent at least once, and a good answer is taken even when it comes after the
    // deadline. Between tries it pauses 20 ms so as not to flood the link.
    for (;;) {
        std::string answer = link.ask(request);
        if (ready(answer))
            return answer;
        if (steady::now() >= deadline)
            throw failure("'" + request + "' still answers '" + answer + "'");
        std::this_thread::sleep_for(20ms);
    }
}

// Carries out one request already split into words. The three handled here are built from the
// emulator's own "frame", "panel" and "keys"; anything else, including one of the three with the
// wrong number of words, is passed on as it stands.
std::string link_request(emu::LinkClient &link, const args &words, steady::time_point deadline)
{
    if (words[0] == "frame-png" && words.size() == 2) {
        const std::string bytes = link.ask("frame");
        emu::Frame frame{};
        // The size must match exactly before the copy, which always takes frame.size() bytes.
        if (bytes.size() != frame.size())
            throw failure("a frame of " + std::to_string(bytes.size()) + " bytes");
        std::memcpy(frame.data(), bytes.data(), frame.size());
        if (!emu::write_frame_png(frame, words[1]))
            throw failure(words[1] + ": cannot write the PNG");
        return words[1];
    }
    if (words[0] == "wait-frames" && words.size() == 2) {
        const long long wanted = number(words[1], "wait-frames");
        // Prints the count in the answer that ended the wait, which may be higher than the one
        // asked for: waiting for 3 can print 5.
        return std::to_string(
            field(ask_until(link, "panel", deadline,
                            [&](const std::string &a) { return field(a, "frames") >= wanted; }),
                  "frames"));
    }
    if (words[0] == "wait-keys" && words.size() == 1)
        return ask_until(link, "keys", deadline, [](const std::string &a) { return a == "0"; });
    // Joined again with single spaces, so extra spaces in the argument do not reach the emulator.
    std::string request;
    for (const std::string &w : words)
        request += (request.empty() ? "" : " ") + w;
    return link.ask(request);
}

// Splits "frame-png FILE" and the like into their words.
args words_of(const std::string &request)
{
    args words;
    size_t at = 0;
    while (at < request.size()) {
        const size_t end = request.find(' ', at);
        // An empty stretch between two spaces is skipped: in "a  b" the searches end at 1, 2 and
        // then nowhere, giving "a", nothing and "b". A file name with a space in it therefore
        // comes out as two words.
        if (end != at)
            words.push_back(request.substr(at, end - at));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return words;
}

// Each remaining argument is one whole request, quoted if it has several words. One deadline, set
// before the first, covers them all.
int run_link(args a)
{
    if (a.empty())
        throw failure("link needs the socket");
    const std::string socket = a[0];
    a.erase(a.begin());
    const auto timeout = take_timeout(a);
    const auto deadline = steady::now() + timeout;
    // The guest answers only once its emulator runs: until then a request
    // times out, and is sent again on a new connection.
    for (const std::string &request : a) {
        const args words = words_of(request);
        if (words.empty())
            throw failure("an empty request");
        for (;;) {
            try {
                // One try gets at most 2000 ms so that several fit in the whole time: the default
                // 10000 gives 2000, while --timeout 500 gives 500.
                emu::LinkClient link(connect_until(socket, deadline),
                                     static_cast<int>(std::min<long long>(timeout.count(), 2000)));
                const std::string answer = link_request(link, words, deadline);
                // Written by length, because the answer to a plain "frame" is raw bytes and may
                // hold zeros.
                std::fwrite(answer.data(), 1, answer.size(), stdout);
                std::fputc('\n', stdout);
                break;
            } catch (const std::runtime_error &e) {
                // A failure, such as a wrong frame size or a wait that ran out, ends the command
                // at once. Other runtime errors go round the loop to a new connection until the
                // deadline.
                if (dynamic_cast<const failure *>(&e) || steady::now() >= deadline)
                    throw failure(socket + ": " + request + ": " + e.what());
            }
        }
    }
    return 0;
}

// ---- The guest's shell ----

int run_sh(args a)
{
    if (a.empty())
        throw failure("sh needs the socket");
    const std::string socket = a[0];
    a.erase(a.begin());
    const auto deadline = steady::now() + take_timeout(a);
    if (a.size() != 1)
        throw failure("sh takes one command");
    std::random_device random;
    // The random number and the process id make the mark differ from run to run, so a mark left on
    // the console by an earlier command is not taken for this one's.
    const std::string token = "vmlink" + std::to_string(random()) + std::to_string(getpid());
    LineReader shell(connect_until(socket, deadline));
    // The command runs in a subshell that reads nothing of the console (an
    // exit ends the subshell alone), and its status follows its output on a
    // line of its own that no output of its can look like.
    shell.send("( " + a[0] + "\n) </dev/null 2>&1; echo \"@@" + token + " $?@@\"\n");
    // Digits are required where the sent text has "$?", so an echo of that text by the console
    // does not match; only the shell's expanded status does.
    const std::regex mark("@@" + token + " ([0-9]+)@@");
    while (auto line = shell.line(deadline)) {
        std::smatch status;
        if (!std::regex_search(*line, status, mark)) {
            std::cout << *line << '\n';
            continue;
        }
        // Output that does not end its last line has the mark right behind it: "abc" without a
        // line end arrives as "abc@@vmlink...", and the part before the mark is still printed.
        if (status.position(0) > 0)
            std::cout << line->substr(0, static_cast<size_t>(status.position(0))) << '\n';
        std::cout.flush();
        return std::stoi(status[1]);
    }
    throw failure(socket + ": the command did not end in time: " + a[0]);
}

// ---- qemu's QMP ----

// A message of QMP's: an object, or null if the line is none.
nlohmann::json qmp_message(const std::string &line)
{
    nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
    return value.is_object() ? value : nullptr;
}

// Connects, reads the greeting and leaves the negotiation mode.
void qmp_start(LineReader &qmp, steady::time_point deadline)
{
    // QMP speaks first, and until qmp_capabilities is accepted it takes no other command. So this
    // has to run once on each new connection, before qmp_execute.
    if (!qmp.line(deadline))
        throw failure("no greeting from QMP");
    qmp.send("{\"execute\":\"qmp_capabilities\"}\n");
    while (auto line = qmp.line(deadline))
        if (qmp_message(*line).contains("return"))
            return;
    throw failure("QMP did not take its capabilities");
}

// One command's answer: its line, and the message it holds.
std::pair<std::string, nlohmann::json> qmp_execute(LineReader &qmp, const std::string &command,
                                                   steady::time_point deadline)
{
    qmp.send(command + "\n");
    // Events may come in between at any time. They hold neither "error" nor "return" and are
    // dropped here; commands go one at a time, so the next reply belongs to this one.
    for (;;) {
        auto line = qmp.line(deadline);
        if (!line)
            throw failure(command + ": no answer from QMP");
        nlohmann::json m = qmp_message(*line);
        if (m.contains("error"))
            throw failure(command + ": " + *line);
        if (m.contains("return"))
            return {*line, m};
    }
}

// Prints each reply line as qemu sent it, with the object around "return". The commands run in
// order under one deadline of ten seconds, and the first error ends the run with the rest unsent.
int run_qmp(args a)
{
    if (a.empty())
        throw failure("qmp needs the socket");
    const auto deadline = steady::now() + 10s;
    LineReader qmp(connect_until(a[0], deadline));
    qmp_start(qmp, deadline);
    for (size_t i = 1; i < a.size(); ++i)
        std::cout << qmp_execute(qmp, a[i], deadline).first << '\n';
    return 0;
}

int run_writes(const args &a)
{
    if (a.size() != 1)
        throw failure("writes takes the socket");
    const auto deadline = steady::now() + 10s;
    LineReader qmp(connect_until(a[0], deadline));
    qmp_start(qmp, deadline);
    const nlohmann::json answer = qmp_execute(qmp, "{\"execute\":\"query-blockstats\"}", deadline).second;
    // The key is sure to be there, since qmp_execute returns only messages that hold "return"; a
    // const object must not be indexed with a missing key.
    for (const nlohmann::json &disk : answer["return"]) {
        const std::string device = disk.value("device", "");
        // Null stands for a missing count, and the check below drops it along with devices that
        // have no name. A device "d0" with wr_operations 12 prints "d0 12".
        const nlohmann::json writes = disk.contains("stats")
                                          ? disk["stats"].value("wr_operations", nlohmann::json())
                                          : nlohmann::json();
        if (!device.empty() && writes.is_number())
            std::cout << device << ' ' << writes.get<long long>() << '\n';
    }
    return 0;
}

int run_qmp_events(const args &a)
{
    if (a.size() != 1)
        throw failure("qmp-events takes the socket");
    LineReader qmp(connect_until(a[0], steady::now() + 10s));
    qmp_start(qmp, steady::now() + 10s);
    // No deadline: it waits for events until the connection ends, which counts as success.
    while (auto line = qmp.line(std::nullopt))
        if (qmp_message(*line).contains("event"))
            std::cout << *line << std::endl;
    return 0;
}

int run_screen(const args &a)
{
    if (a.size() != 3 || (a[1] != "top-left" && a[1] != "centre"))
        throw failure("screen takes the PPM, top-left or centre, and the PNG");
    emu::Screen screen;
    std::string why;
    if (!emu::read_ppm(a[0], screen, why))
        throw failure(why);
    const bool centre = a[1] == "centre";
    // Half of what is left over, rounded down: a screen 100 or 101 pixels wider than the frame
    // puts it at 50.
    const int left = centre ? (screen.width - emu::kFrameWidth) / 2 : 0;
    const int top = centre ? (screen.height - emu::kFrameHeight) / 2 : 0;
    emu::Frame frame{};
    const bool alone = emu::frame_in_screen(screen, left, top, frame, why);
    // Written before the result of the check is looked at, so a screen that fails it still leaves
    // a picture to look at.
    if (!emu::write_frame_png(frame, a[2]))
        throw failure(a[2] + ": cannot write the PNG");
    if (!alone)
        throw failure(a[0] + ": " + why);
    std::cout << screen.width << 'x' << screen.height << ", the frame at " << left << ',' << top << '\n';
    return 0;
}

// Makes the disks with the default terminal options; the command line has no way to change them.
int run_disks(const args &a)
{
    if (a.size() != 1)
        throw failure("disks takes the directory");
    emu::make_flash(a[0], emu::TerminalOptions{});
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // Each handler gets the arguments after the command's name, so a[0] is already the socket,
    // file or directory. A new command needs an entry here and its lines in usage.
    return run_command(argc, argv, "vmlink", usage,
                       {{"disks", run_disks},
                        {"link", run_link},
                        {"sh", run_sh},
                        {"qmp", run_qmp},
                        {"qmp-events", run_qmp_events},
                        {"screen", run_screen},
                        {"writes", run_writes}});
}
