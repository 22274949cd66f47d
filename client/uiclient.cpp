// SPDX-License-Identifier: MIT
// The client library: the connection and its reader, markup builders.
#include "uiclient.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "uiclient_idle.h"

namespace uiclient {

namespace {

class category : public std::error_category {
public:
    const char *name() const noexcept override { return "uiclient"; }
    std::string message(int value) const override
    {
        switch (static_cast<errc>(value)) {
        case errc::payload_too_long:
            return "request payload longer than 9999 bytes";
        case errc::disconnected:
            return "the server closed the connection";
        case errc::bad_packet:
            return "malformed packet from the server";
        case errc::not_connected:
            return "not connected to the server";
        case errc::bad_argument:
            return "argument out of range";
        }
        // Reached for a value outside errc, 0 included, since the enumerators start at 1.
        return "unknown error";
    }
};

std::error_code system_error(int err)
{
    // EPIPE comes from writing to a closed peer and ECONNRESET from a reset. Both become one code,
    // so that callers such as finish() need a single test for a server that has gone.
    if (err == EPIPE || err == ECONNRESET)
        return errc::disconnected;
    return {err, std::system_category()};
}

// A non-negative decimal number made of digits only.
bool parse_decimal(std::string_view s, int &value)
{
    // from_chars accepts a minus sign and stops at the first non-digit, hence the extra tests:
    // "-1" and "12a" are both refused, and an overflow sets err. value may have been written even
    // when the result is false.
    const auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), value);
    return !s.empty() && s[0] != '-' && err == std::errc() && end == s.data() + s.size();
}

// Text for one markup line: a newline would start a line of its own and a
// zero byte would end the whole text.
std::string line_text(std::string_view text)
{
    std::string s(text);
    for (char &c : s)
        if (c == '\n' || c == '\0')
            c = ' ';
    return s;
}

// A number as the hexadecimal digits "t" reads.
std::string hex_text(unsigned n)
{
    // An unsigned of 32 bits needs 8 digits at most, so to_chars cannot run out of room and its
    // error is not tested. It writes no terminator; result.ptr marks the end.
    char hex[16];
    const auto result = std::to_chars(hex, hex + sizeof hex, n, 16);
    return std::string(hex, result.ptr);
}

const char *method_word(input_method method)
{
    return method == input_method::alphabet ? "ALPHABET" : "DTMF";
}

// Where one step of the server's selection leads from `from`: past the next
// newline, or 28 characters on in a line longer than a screen row (26
// characters, tags included). A step passes at most one newline, its last
// character.
std::size_t selection_step(std::string_view text, std::size_t from)
{
    // The length limit first holds at i = from + 27, which returns from + 28. A newline at that
    // same place is still taken in by the step.
    for (std::size_t i = from; i < text.size(); ++i)
        if (i - from > 26 || text[i] == '\n')
            return i + 1;
    // The text ended first, so the step does not move. A caller looping towards a newline that is
    // not there would never finish.
    return from;
}

// The "t" count that takes the selection from where "M" leaves it (one step
// from the start) to `line`, 1 to the number of newlines in text.
unsigned selection_steps(std::string_view text, int line)
{
    // Needs a newline in text and line no greater than their number, which client::menu() checks
    // first. Otherwise at could be 0 here, or the loop below could go on for ever.
    std::size_t at = selection_step(text, 0);
    int reached = text[at - 1] == '\n' ? 1 : 0;
    unsigned steps = 0;
    for (; reached < line; ++steps) {
        at = selection_step(text, at);
        reached += text[at - 1] == '\n' ? 1 : 0;
    }
    return steps;
}

// menu_text's lines, item `highlight` reversed (0: none).
std::string menu_lines(std::string_view title, const std::vector<std::string> &items, int highlight)
{
    std::string s = line_text(title);
    // Each item brings its own newline in front, and line_text removes those inside the texts, so
    // the result holds exactly one newline per item and item numbers match line numbers.
    for (std::size_t i = 0; i < items.size(); ++i)
        s += (static_cast<int>(i) + 1 == highlight ? "\n<R<Z" : "\n<Z") + line_text(items[i]);
    return s;
}

}  // namespace

const char *version() { return UICLIENT_VERSION_STRING; }

const std::error_category &error_category()
{
    // Error codes compare their categories by address, so there must be a single instance for
    // comparisons with errc to work.
    static const category instance;
    return instance;
}

// std::error_code finds this by argument lookup, thanks to the is_error_code_enum specialisation
// in the header. It is what lets the code below return or assign an errc directly.
std::error_code make_error_code(errc e) { return {static_cast<int>(e), error_category()}; }

std::string socket_path(std::string_view root)
{
    // "/root/" and "/root" give the same path, and "/" gives the same as an empty root.
    while (!root.empty() && root.back() == '/')
        root.remove_suffix(1);
    return std::string(root) + "/tmp/uisvr.0";
}

std::optional<event> event_parser::next(std::error_code &ec)
{
    ec.clear();
    // A packet is a type byte, four decimal digits of payload length, then the payload: "K00015"
    // is key '5' with length 1. Fewer than five bytes is no error, only a header still on its way.
    if (pending_.size() < 5)
        return std::nullopt;
    const char type = pending_[0];
    const bool known = type == 'K' || type == 'I' || type == 'C';
    int length = 0;
    if (!known || !parse_decimal(std::string_view(pending_).substr(1, 4), length)) {
        // The bad bytes stay in pending_, so each later call fails on them again.
        ec = errc::bad_packet;
        return std::nullopt;
    }
    const std::size_t size = 5 + static_cast<std::size_t>(length);
    // Nothing has been consumed yet; the header is simply parsed again when more bytes have been
    // fed.
    if (pending_.size() < size)
        return std::nullopt;

    event ev{static_cast<event_kind>(type), 0, pending_.substr(5, size - 5), -1};
    // A key must be exactly one byte and a choice a whole decimal number, which is stored in
    // ev.choice on the way. Input text may be anything, also empty.
    const bool valid = ev.kind == event_kind::key      ? ev.text.size() == 1
                       : ev.kind == event_kind::choice ? parse_decimal(ev.text, ev.choice)
                                                       : true;
    if (!valid) {
        ec = errc::bad_packet;
        return std::nullopt;
    }
    if (ev.kind == event_kind::key)
        ev.key = static_cast<unsigned char>(ev.text[0]);
    pending_.erase(0, size);
    return ev;
}

client::client(client &&other) noexcept
    : fd_(other.fd_), parser_(std::move(other.parser_)), ready_(std::move(other.ready_))
{
    // The descriptor has one owner; without this the moved-from object's destructor would close
    // the connection under the new one.
    other.fd_ = -1;
}

client &client::operator=(client &&other) noexcept
{
    // Moving onto itself must do nothing, since close() would drop the very connection being kept.
    if (this != &other) {
        close();
        fd_ = other.fd_;
        parser_ = std::move(other.parser_);
        ready_ = std::move(other.ready_);
        other.fd_ = -1;
    }
    return *this;
}

std::error_code client::connect(const std::string &path)
{
    // The old connection goes first, so a failed connect leaves the client unconnected, not on its
    // former connection.
    close();
    const int fd = connect_unix(path);
    if (fd < 0)
        return system_error(errno);
    fd_ = fd;
    return {};
}

void client::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    // Half a packet left from the old connection would otherwise be joined to the first bytes of
    // the next one. This also makes the parser usable again after a bad packet.
    parser_ = event_parser();
    ready_.clear();
}

std::error_code client::finish(std::chrono::milliseconds timeout)
{
    if (fd_ < 0)
        return errc::not_connected;
    ::shutdown(fd_, SHUT_WR);
    // One deadline covers the whole wait, so a server that keeps sending events cannot prolong it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::error_code ec;
    for (std::optional<event> ev;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Clamped at 0, because next_event() takes a negative timeout as waiting for ever.
        ec = next_event(ev, std::max(left, std::chrono::milliseconds(0)));
        // The server closing its end is the success awaited here, so the code is cleared and the
        // empty ev ends the loop. No error and no event means the time ran out. An event just goes
        // round again and is overwritten.
        if (ec == errc::disconnected)
            ec.clear();
        else if (!ec && !ev)
            ec = std::make_error_code(std::errc::timed_out);
        if (ec || !ev)
            break;
    }
    close();
    return ec;
}

std::error_code client::send(char command, std::string_view payload)
{
    std::string bytes;
    if (auto ec = frame_request(command, payload, bytes))
        return ec;
    return send_batch(bytes);
}

std::error_code client::send_batch(std::string_view bytes)
{
    if (fd_ < 0)
        return errc::not_connected;
    std::size_t done = 0;
    while (done < bytes.size()) {
        // The socket may take only part of the bytes, so done keeps the place. MSG_NOSIGNAL turns
        // a closed peer into EPIPE instead of a SIGPIPE that would end the program.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The send buffer is full: wait without a limit for room. The result of poll is not
            // needed, as the next send reports any failure.
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, -1);
        } else if (errno != EINTR) {
            return system_error(errno);
        }
    }
    return {};
}

std::error_code client::text_page(std::string_view markup) { return send('T', markup); }
std::error_code client::full_text_page(std::string_view markup) { return send('w', markup); }
std::error_code client::menu(std::string_view text) { return send('M', text); }
std::error_code client::input_screen(std::string_view markup) { return send('i', markup); }
std::error_code client::masked_input(std::string_view markup) { return send('p', markup); }
std::error_code client::full_input(std::string_view markup) { return send('I', markup); }
std::error_code client::full_masked_input(std::string_view markup) { return send('P', markup); }
std::error_code client::set_input(std::string_view text) { return send('m', text); }
std::error_code client::submit() { return send('G'); }
std::error_code client::wallpaper() { return send('W'); }

std::error_code client::menu(std::string_view text, int selection)
{
    // The server reads the text up to its first zero byte.
    const std::string_view read = text.substr(0, text.find('\0'));
    // One newline precedes each line after the title, so "Title\nA\nB" allows 1 and 2. This check
    // is also what selection_steps() depends on to end.
    if (selection < 1 || selection > std::count(read.begin(), read.end(), '\n'))
        return errc::bad_argument;
    std::string batch;
    if (auto ec = append_request('M', text, batch))
        return ec;
    // The count is a few hex digits, far below the payload limit, so this result is not checked.
    if (const unsigned steps = selection_steps(read, selection); steps > 0)
        append_request('t', hex_text(steps), batch);
    return send_batch(batch);
}

std::error_code client::menu(std::string_view title, const std::vector<std::string> &items, int selection)
{
    // The one number sets both the highlight and the server's selection. A selection beyond the
    // items fails the range check in the call, before anything is sent.
    return menu(menu_lines(title, items, selection), selection);
}

std::error_code client::input_with_method(char command, std::string_view markup, input_method method)
{
    std::string batch;
    if (auto ec = append_request(command, markup, batch))
        return ec;
    // The method follows the screen because it applies to the input screen already up. If the
    // markup was refused above, neither request is sent.
    append_request('S', method_word(method), batch);
    return send_batch(batch);
}

std::error_code client::input_screen(std::string_view markup, input_method method)
{
    return input_with_method('i', markup, method);
}

std::error_code client::masked_input(std::string_view markup, input_method method)
{
    return input_with_method('p', markup, method);
}

std::error_code client::full_input(std::string_view markup, input_method method)
{
    return input_with_method('I', markup, method);
}

std::error_code client::full_masked_input(std::string_view markup, input_method method)
{
    return input_with_method('P', markup, method);
}

std::error_code client::set_input_method(input_method method) { return send('S', method_word(method)); }

std::error_code client::preset_input(int count)
{
    if (count < 1 || count > 59)
        return errc::bad_argument;
    // Decimal, unlike the hexadecimal count of "t".
    return send('L', std::to_string(count));
}

std::error_code client::scroll(unsigned lines) { return send('t', hex_text(lines)); }

std::error_code client::set_icon(status_icon icon, bool on)
{
    // The length is passed explicitly below: the array has no terminator, and the "off" byte is
    // itself a zero.
    const char payload[2] = {static_cast<char>(icon), on ? '\1' : '\0'};
    return send('B', std::string_view(payload, 2));
}

std::error_code client::set_volume(int level)
{
    // The range spans signed and unsigned bytes alike, so -1 and 255 become the same byte, 0xFF.
    if (level < -128 || level > 255)
        return errc::bad_argument;
    const char payload[2] = {'\3', static_cast<char>(static_cast<unsigned char>(level))};
    return send('B', std::string_view(payload, 2));
}

std::error_code client::display(display_power power)
{
    // Indexed by display_power, so the words must stay in the order of its enumerators.
    static constexpr const char *words[] = {"lock", "unlock", "dison", "disoff"};
    return send('o', words[static_cast<int>(power)]);
}

// Takes in every byte the socket holds now, waiting first up to timeout_ms
// if wait is set, and parses them into ready_.
std::error_code client::receive(bool wait, int timeout_ms)
{
    if (fd_ < 0)
        return errc::not_connected;
    if (wait) {
        pollfd p{fd_, POLLIN, 0};
        if (timeout_ms != 0)
            idle::report_idle();
        const int rc = ::poll(&p, 1, timeout_ms);
        if (timeout_ms != 0)
            idle::report_busy();
        if (rc < 0)
            return system_error(errno);
        // A timeout is not an error; next_event() sees the empty queue and checks its own
        // deadline.
        if (rc == 0)
            return {};
    }
    char buf[4096];
    for (;;) {
        // MSG_DONTWAIT makes an empty socket return EAGAIN, the normal end of this loop, whatever
        // mode the descriptor is in.
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK ? std::error_code() : system_error(errno);
        if (n == 0)
            return errc::disconnected;
        parser_.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        std::error_code parse_error;
        // next() returns nothing both for an incomplete packet and for a malformed one;
        // parse_error tells them apart. Events parsed before a failure stay in ready_.
        while (auto ev = parser_.next(parse_error))
            ready_.push_back(std::move(*ev));
        if (parse_error)
            return parse_error;
    }
}

std::error_code client::read_events(std::vector<event> &out)
{
    // The error is held back until the queue has been handed over, so out can gain events even
    // when the call fails.
    const std::error_code ec = receive(false, 0);
    for (auto &ev : ready_)
        out.push_back(std::move(ev));
    ready_.clear();
    return ec;
}

std::error_code client::next_event(std::optional<event> &out, std::chrono::milliseconds timeout)
{
    using clock = std::chrono::steady_clock;
    out.reset();
    const auto deadline = clock::now() + timeout;
    for (;;) {
        if (!ready_.empty()) {
            out = std::move(ready_.front());
            ready_.pop_front();
            return {};
        }
        int wait_ms = -1;
        if (timeout.count() >= 0) {
            // Rounded up, so that a remaining fraction of a millisecond is still waited for and
            // not cut to 0.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
            if (left.count() <= 0)
                return {};
            // poll takes an int, so a long wait is capped at about 12 days a round; the loop then
            // waits for the rest.
            wait_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
        }
        const std::error_code ec = receive(true, wait_ms);
        // Events that arrived together with a failure are handed out first. A closed connection is
        // reported again by the next read once the queue is empty.
        if (ec && ready_.empty())
            return ec;
    }
}

page &page::line(std::string_view text)
{
    disp_ += "<M" + (text.empty() ? std::string(" ") : line_text(text)) + "\n";
    ++lines_;
    return *this;
}

page &page::edit_line(std::string_view text)
{
    // lines_ is still the index of the line about to be added, so after one line() call the tag is
    // "<i1". Outside 1 to 7 the line is added without the tag.
    if (lines_ >= 1 && lines_ <= 7)
        disp_ += "<i" + std::string(1, static_cast<char>('0' + lines_)) + "\n";
    disp_ += "<M" + line_text(text) + "\n";
    ++lines_;
    return *this;
}

page &page::notify(std::string_view text)
{
    notify_ += "<S" + (text.empty() ? std::string(" ") : line_text(text)) + "\n";
    return *this;
}

std::string page::str() const
{
    // The two sections are collected apart, so line() and notify() calls may be mixed in any
    // order. The display header is written even with no lines, the notify header only when there
    // are some.
    std::string s = "disp\n" + disp_;
    if (!notify_.empty())
        s += "notify\n" + notify_;
    return s;
}

std::string menu_text(std::string_view title, const std::vector<std::string> &items)
{
    return menu_lines(title, items, 0);
}

std::string menu_text(std::string_view title, const std::vector<std::string> &items, int highlight)
{
    // A highlight that matches no item is not an error; nothing is drawn reversed.
    return menu_lines(title, items, highlight);
}

}  // namespace uiclient
