// SPDX-License-Identifier: GPL-2.0-only
#include "emu/vm_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <stdexcept>

namespace emu {

namespace {

// The limit is tested only on the unfinished line left in the buffer, after the complete ones have
// been answered.
constexpr size_t kMaxLine = 64 * 1024;  // a request line longer than this ends the connection
// This bounds each wait for room, not the whole answer: a peer that keeps taking bytes gets a new
// wait each time the descriptor fills.
constexpr int kSendMs = 1000;

// High half of each byte first, with no separators, so the bytes 0x0a 0xff become "0aff".
std::string hex(const std::vector<uint8_t> &bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// The length counts body bytes only, not the line end before them, so a body may itself hold
// newlines or raw frame bytes: id 7 with the body "12" gives "7 ok 2", a newline, then "12".
std::string answer(const std::string &id, bool ok, const std::string &body)
{
    return id + (ok ? " ok " : " error ") + std::to_string(body.size()) + "\n" + body;
}

// Scan codes from words of two hexadecimal digits; false on any other word.
bool read_codes(std::istringstream &in, std::vector<uint8_t> &codes)
{
    // Codes read before a bad word stay in the vector, so the caller must drop it on false. No
    // words at all gives true and an empty vector.
    for (std::string word; in >> word;) {
        // Checked before std::stoul, which would throw on a word such as "zz" and accept one such
        // as "+5".
        if (word.size() != 2 || !std::isxdigit(static_cast<unsigned char>(word[0])) ||
            !std::isxdigit(static_cast<unsigned char>(word[1])))
            return false;
        codes.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
    }
    return true;
}

std::string panel_text(const PanelState &panel)
{
    return "on=" + std::to_string(panel.on ? 1 : 0) + " levels=" + std::to_string(panel.levels[0]) + "," +
           std::to_string(panel.levels[1]) + "," + std::to_string(panel.levels[2]) +
           " frames=" + std::to_string(panel.frames);
}

// The index first belongs to requests[0]: two requests with first 5 are numbered 5 and 6, so a
// harness can ask next from 7.
std::string request_lines(const std::vector<DeviceRequest> &requests, size_t first)
{
    std::string text;
    for (size_t i = 0; i < requests.size(); ++i) {
        const DeviceRequest &r = requests[i];
        text += std::to_string(first + i) + " " + r.device + " " + std::to_string(r.op) + " " +
                std::to_string(r.request) + " " + std::to_string(r.value) + " " +
                (r.op == DEV_OP_WRITE ? "+" + std::to_string(r.payload.size()) : hex(r.payload)) + "\n";
    }
    return text;
}

// Writes all of text within kSendMs; false when the peer does not take it.
bool send_all(int fd, const std::string &text)
{
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return false;
        // Reached when the descriptor has no room. The time limit works only on a non-blocking
        // descriptor, since on a blocking one write itself would wait.
        pollfd w{fd, POLLOUT, 0};
        if (poll(&w, 1, kSendMs) <= 0 || !(w.revents & POLLOUT))
            return false;
    }
    return true;
}

}  // namespace

// The stream stands just after the command word, so the branches for key and requests read their
// arguments from it. Commands without arguments ignore further words.
std::string link_answer(const std::string &line, const LinkDevices &devices)
{
    std::istringstream in(line);
    std::string id, command;
    in >> id >> command;
    // A blank line has no ID to send back; "-" takes its place so that the answer line keeps its
    // three words.
    if (command.empty())
        return answer(id.empty() ? "-" : id, false, "no command");
    if (command == "key") {
        std::vector<uint8_t> codes;
        // All words are checked before anything is queued, so one bad code leaves the keypad
        // untouched.
        if (!read_codes(in, codes))
            return answer(id, false, "key takes scan codes of two hexadecimal digits");
        devices.key(codes);
        return answer(id, true, "");
    }
    if (command == "keys")
        return answer(id, true, std::to_string(devices.keys_pending()));
    if (command == "panel")
        return answer(id, true, panel_text(devices.drivers.panel()));
    if (command == "backlight") {
        const BacklightState b = devices.drivers.backlight();
        return answer(id, true,
                      "state=" + std::to_string(b.state) + " requests=" + std::to_string(b.requests));
    }
    if (command == "frame") {
        // Held in a variable so that both iterators come from the same frame.
        const PanelState panel = devices.drivers.panel();
        return answer(id, true, std::string(panel.frame.begin(), panel.frame.end()));
    }
    if (command == "requests") {
        size_t first = 0;
        if (!(in >> first))
            return answer(id, false, "requests takes the first index");
        return answer(id, true, request_lines(devices.drivers.requests_from(first), first));
    }
    if (command == "clear") {
        devices.drivers.clear_requests();
        return answer(id, true, "");
    }
    return answer(id, false, "unknown command " + command);
}

void link_serve(int fd, const LinkDevices &devices)
{
    // Without this a write to a full port would block and send_all could never give up on the
    // peer.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // Kept across reads because a request may arrive in pieces or several in one chunk.
    std::string input;
    char chunk[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // A hang-up with nothing left to read: the peer has gone.
        if (!(p.revents & POLLIN))
            return;
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return;
        input.append(chunk, static_cast<size_t>(n));
        // With "1 keys", a newline and "2 pan" in the buffer, request 1 is answered and "2 pan"
        // waits for its rest.
        for (size_t end; (end = input.find('\n')) != std::string::npos;) {
            const std::string line = input.substr(0, end);
            input.erase(0, end + 1);
            if (!send_all(fd, link_answer(line, devices)))
                return;
        }
        if (input.size() > kMaxLine)
            return;
    }
}

// Request ids start from the clock, so that no two connections use the same.
LinkClient::LinkClient(int fd, int timeout_ms)
    : fd_(fd), timeout_ms_(timeout_ms),
      next_id_(static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()))
{}

LinkClient::~LinkClient()
{
    if (fd_ >= 0)
        close(fd_);
}

// Reads what has come; false when nothing came within the timeout or the
// connection is over.
bool LinkClient::fill()
{
    // The timeout starts anew at each call, so it limits the silence between pieces, not the time
    // of a whole answer.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms_) <= 0)
        return false;
    char chunk[65536];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n <= 0)
        return false;
    input_.append(chunk, static_cast<size_t>(n));
    return true;
}

// Bytes that came after the line end stay in input_, where read_bytes finds the start of the body.
std::string LinkClient::read_line()
{
    size_t end;
    while ((end = input_.find('\n')) == std::string::npos)
        if (!fill())
            throw std::runtime_error("no answer from the emulator within " + std::to_string(timeout_ms_) +
                                     " ms");
    std::string line = input_.substr(0, end);
    input_.erase(0, end + 1);
    return line;
}

std::string LinkClient::read_bytes(size_t length)
{
    while (input_.size() < length)
        if (!fill())
            throw std::runtime_error("the emulator's answer stopped short");
    std::string bytes = input_.substr(0, length);
    input_.erase(0, length);
    return bytes;
}

std::string LinkClient::ask(const std::string &command)
{
    const std::string id = std::to_string(next_id_++);
    if (!send_all(fd_, id + " " + command + "\n"))
        throw std::runtime_error("the emulator does not take requests");
    for (;;) {
        std::istringstream head(read_line());
        std::string answer_id, verdict;
        size_t length = 0;
        if (!(head >> answer_id >> verdict >> length) || (verdict != "ok" && verdict != "error"))
            throw std::runtime_error("the emulator's answer is malformed");
        // Read before the ID is looked at: a stale answer's body must leave the buffer too, or it
        // would be taken for the next answer line.
        std::string body = read_bytes(length);
        if (answer_id != id)
            continue;  // left over from an earlier connection
        // Tested after the ID, so an error meant for an earlier harness is skipped, not thrown
        // here.
        if (verdict == "error")
            throw std::runtime_error("the emulator: " + body);
        return body;
    }
}

}  // namespace emu
