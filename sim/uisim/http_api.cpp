// SPDX-License-Identifier: GPL-2.0-only
// The HTTP routes, the state the page sees, the event stream and the page's
// client console.
//
// Threads: the loop thread turns the supervisor's notices and the clock's
// changes into the shared snapshot and the event list (under `mutex`); HTTP
// handlers read the snapshot and hand every change to the loop with
// on_loop(). Each open event stream holds one pool thread.
#include "uisim/http_api.h"

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "emu/frame_png.h"
#include "uiclient.h"
#include "uisim/keys.h"
#include "uisim/loop_call.h"
#include "uisim/panel_power.h"
#include "uisim/recording.h"
#include "uisim/settings_entry.h"
#include "uisim/tap_log.h"
#include "uisim/web_assets.h"

namespace uisim {
namespace {

using json = nlohmann::json;
using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Every connection holds a pool thread while it is open. The event streams
// are bounded well below the pool, and a connection that stalls (half a
// request, or idle between requests) is closed after kReadTimeout, so
// ordinary requests always find a thread.
constexpr int kPoolThreads = 128;
constexpr int kMaxEventStreams = 16;
constexpr auto kReadTimeout = 5s;
constexpr size_t kMaxBodyBytes = 1 << 20;    // larger bodies are refused before they are read
constexpr size_t kEventsKept = 4096;         // a stream further behind than this skips ahead
constexpr size_t kLogKept = 500;             // log lines a new page is shown
constexpr auto kKeepAlive = 10s;             // comment on an idle event stream
constexpr auto kClockEventInterval = 250ms;  // clock-only state changes are sent this often
// The longest step: the clock protocol takes 15 digits.
constexpr long long kMaxAdvanceMs = 999'999'999'999'999;
// The reads that hold a stream or build a large answer: another site's page
// gets 403 for them, as for every request that changes the state.
constexpr std::string_view kOwnSiteReads[] = {"/api/events", "/api/frame.raw", "/api/frame.png", "/api/log",
                                              "/api/tap"};

// Payload bytes travel in JSON strings as the characters U+0000..U+00FF.
std::string bytes_to_json_text(const std::string &bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // A byte from 0x80 up becomes the two-byte UTF-8 form of the character with that
            // number: 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29). The result is valid UTF-8
            // for any input, so dump() has nothing to replace in it.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// False when the text holds a character above U+00FF (or is not UTF-8).
bool json_text_to_bytes(const std::string &text, std::string &out)
{
    // The inverse of bytes_to_json_text(). When it returns false, out holds the part converted so
    // far, and the callers answer 400 without using it.
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size() &&
                   (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
            // Lead bytes 0xC2 and 0xC3 cover exactly U+0080..U+00FF. For 0xC3 0xA9 this is (3 <<
            // 6) | 0x29 = 0xE9; the ++i steps over the second byte.
            out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F));
        } else {
            return false;
        }
    }
    return true;
}

// The record is rendered once, when it is pushed, and each open stream sends the same text.
// Numbers rise by one from event to event, so a stream needs only a cursor to know what it has
// sent.
struct StreamEvent {
    uint64_t seq;
    std::string text;  // the whole SSE record
};

json settings_json(const Settings &settings)
{
    // Started as an object so that no settings at all give {} and not null.
    json out = json::object();
    for (const auto &[name, value] : settings)
        out[bytes_to_json_text(name)] = bytes_to_json_text(value);
    return {{"settings", out}};
}

// Texts from the server and its clients need not be UTF-8.
std::string dump(const json &value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

void reply_json(httplib::Response &res, const json &body, int status = 200)
{
    res.status = status;
    res.set_content(dump(body), "application/json");
}

void reply_error(httplib::Response &res, int status, const std::string &message)
{
    reply_json(res, {{"error", message}}, status);
}

// An error answer after which the library ends the connection: it would
// otherwise read on after a refused request and take its unread body for
// the next request, a line it gathers without bound. A content provider
// that fails is what makes it close.
void reply_and_close(httplib::Response &res, int status, const std::string &message)
{
    res.status = status;
    res.set_header("Connection", "close");
    std::string body = dump({{"error", message}});
    size_t size = body.size();
    res.set_content_provider(size, "application/json",
                             [body = std::move(body)](size_t, size_t, httplib::DataSink &sink) {
                                 sink.write(body.data(), body.size());
                                 return false;
                             });
}

// A request made by another site's page, as the browser tells it: an Origin
// that is not this server's, or a Sec-Fetch-Site other than "same-origin"
// (the page's own requests) and "none" (an address the person typed).
// Tools such as curl send neither.
bool from_another_site(const httplib::Request &req, const std::string &host)
{
    if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host)
        return true;
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    return req.has_header("Sec-Fetch-Site") && site != "same-origin" && site != "none";
}

// A body that does not say what the route needs: answered 400 with the message.
struct BadRequest : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The body's field `name` (`absent` when it has none), a string or a number
// as T is.
template <class T>
T field(const json &request, const char *name, T absent)
{
    // Only a missing field counts as absent; an explicit null fails the type test and throws. A
    // number with a fraction is accepted for an integer T and cut off: 1.9 becomes 1.
    auto it = request.find(name);
    if (it == request.end())
        return absent;
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string())
            throw BadRequest("\"" + std::string(name) + "\" must be a string");
    } else if (!it->is_number()) {
        throw BadRequest("\"" + std::string(name) + "\" must be a number");
    }
    return it->get<T>();
}

// The request's JSON object, or an error reply.
std::optional<json> request_json(const httplib::Request &req, httplib::Response &res)
{
    // An empty body counts as {}, so a POST without one reaches its handler and each field takes
    // its default. With exceptions turned off, bad JSON comes back as a discarded value, tested
    // below.
    json body = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        reply_error(res, 400, "the body must be a JSON object");
        return std::nullopt;
    }
    return body;
}

}  // namespace

struct HttpApi::Impl {
    Supervisor &supervisor;
    ClockDriver &clock;
    httplib::Server server;
    std::map<std::string, httplib::Server::Handler, std::less<>> posts;  // by path
    std::thread thread;
    int port = -1;
    std::atomic<bool> stopping{false};
    std::atomic<int> event_streams{0};
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);  // seen by the loop's listeners
    std::vector<std::string> app_steps;

    // Shared with the handlers.
    std::mutex mutex;
    // Used with mutex: push_event() signals new events and the destructor signals the stop.
    std::condition_variable events_changed;
    Status status;
    std::string backlight_mode = "unknown";  // lit, blinking, dark, as the supervisor tells it
    ClockState clock_state;
    bool client_connected = false;
    std::deque<StreamEvent> events;
    uint64_t next_seq = 1;
    std::deque<json> log;
    json last_state;  // as last sent, without the clock
    Recording recording;
    TapLog tap;
    steady::time_point last_clock_event{};

    // Loop thread only.
    uiclient::client console;

    Impl(Supervisor &sup, ClockDriver &clk) : supervisor(sup), clock(clk) {}

    // --- loop thread ---
    void on_notice(const std::string &line);
    void on_tap_record(const std::string &datagram);
    void refresh(bool force_event);
    void on_console_readable();
    void close_console();
    // --- any thread, under mutex ---
    json state_json() const;
    void push_event(const std::string &type, const json &data);
    void push_log(const std::string &source, const std::string &text);
    // --- handler threads ---
    void routes();
    bool refuse(const httplib::Request &req, httplib::Response &res) const;
    void serve_events(httplib::Response &res);
    // The API's routes, one handler each (see routes()); a POST handler with
    // a json argument takes a body that must be a JSON object.
    void get_favicon(const httplib::Request &, httplib::Response &res);
    void get_state(const httplib::Request &, httplib::Response &res);
    void get_frame_raw(const httplib::Request &, httplib::Response &res);
    void get_frame_png(const httplib::Request &req, httplib::Response &res);
    void get_keys(const httplib::Request &, httplib::Response &res);
    void get_log(const httplib::Request &, httplib::Response &res);
    void get_events(const httplib::Request &, httplib::Response &res);
    void get_tap(const httplib::Request &req, httplib::Response &res);
    void get_connections(const httplib::Request &, httplib::Response &res);
    void post_key(const json &request, httplib::Response &res);
    void post_clock(const json &request, httplib::Response &res);
    void post_client_connect(const httplib::Request &, httplib::Response &res);
    void post_client_send(const json &request, httplib::Response &res);
    void post_client_close(const httplib::Request &, httplib::Response &res);
    void get_settings(const httplib::Request &, httplib::Response &res);
    void post_settings(const json &request, httplib::Response &res);
    void get_recording(const httplib::Request &, httplib::Response &res);
    void post_recording_start(const httplib::Request &, httplib::Response &res);
    void post_recording_stop(const httplib::Request &, httplib::Response &res);
    template <class Fn>
    auto loop(Fn fn)
    {
        // An empty result means the call was given up because of the stop; the handlers turn that
        // into a 503.
        return on_loop(supervisor, std::move(fn), &stopping);
    }
};

json HttpApi::Impl::state_json() const
{
    const emu::PanelState &panel = status.panel;
    return {
        {"server", {{"pid", status.server_pid}, {"alive", status.server_pid > 0}}},
        {"reboots", status.reboots},
        {"panel", {{"on", panel.on}, {"levels", panel.levels}, {"power", power_step(panel)}}},
        {"frames", panel.frames},
        {"backlight", {{"state", status.backlight.state}, {"mode", backlight_mode}}},
        {"lock", status.lock},
        {"clock",
         {{"ms", clock_state.now_ms}, {"running", clock_state.running}, {"speed", clock_state.speed}}},
        {"client", {{"connected", client_connected}}},
        {"demo", supervisor.runs_demo()},
        {"apps", app_steps},
    };
}

void HttpApi::Impl::push_event(const std::string &type, const json &data)
{
    // A blank line ends an SSE record. The JSON is dumped on one line with line ends inside
    // strings escaped, so text from the server cannot break a record apart.
    std::string text = "event: " + type + "\ndata: " + dump(data) + "\n\n";
    // next_seq is the number the next event will get, one past the newest. Streams take it as
    // their cursor once they have caught up.
    events.push_back({next_seq++, std::move(text)});
    // Trimming happens only at the front, so the list stays a gapless run of numbers: pushing
    // event 4097 drops event 1 and the list then begins at 2.
    if (events.size() > kEventsKept)
        events.pop_front();
    events_changed.notify_all();
}

// The line goes two ways: into log for pages opened later, and as an event to those open now. The
// caller holds mutex for both.
void HttpApi::Impl::push_log(const std::string &source, const std::string &text)
{
    json line = {{"source", source}, {"text", bytes_to_json_text(text)}};
    log.push_back(line);
    if (log.size() > kLogKept)
        log.pop_front();
    push_event("log", line);
}

// The state event goes out when anything but the clock changed, and for the
// clock alone a few times a second.
void HttpApi::Impl::refresh(bool force_event)
{
    Status now_status = supervisor.status();
    ClockState now_clock = clock.state();
    std::lock_guard guard(mutex);
    uint64_t old_frames = status.panel.frames;
    status = std::move(now_status);
    clock_state = now_clock;
    if (status.panel.frames != old_frames)
        push_event("frame", {{"seq", status.panel.frames}});
    bool was_full = !recording.full().empty();
    recording.frame(status.panel.frame, clock_state.now_ms);
    if (!was_full && !recording.full().empty())
        push_log("uisim", recording.full());
    json state = state_json();
    json without_clock = state;
    without_clock.erase("clock");
    auto now_time = steady::now();
    if (force_event || without_clock != last_state || now_time - last_clock_event >= kClockEventInterval) {
        last_state = std::move(without_clock);
        last_clock_event = now_time;
        push_event("state", state);
    }
}

void HttpApi::Impl::on_notice(const std::string &line)
{
    bool reboot = line.rfind("reboot ", 0) == 0;
    {
        std::lock_guard guard(mutex);
        if (line.rfind("| ", 0) == 0) {
            push_log("server", line.substr(2));
        } else if (line.rfind("app ", 0) == 0) {
            push_log("app", line.substr(4));
        } else if (line.rfind("frame ", 0) != 0 && line.rfind("lock ", 0) != 0) {
            if (line == "backlight on")
                backlight_mode = "lit";
            else if (line == "backlight off")
                backlight_mode = "dark";
            else if (line == "backlight blinking")
                backlight_mode = "blinking";
            push_log("uisim", line);
        }
    }
    if (line.rfind("server started", 0) == 0) {
        std::lock_guard guard(mutex);
        tap.server_started();
    }
    refresh(reboot);
    if (reboot) {
        std::lock_guard guard(mutex);
        push_event("reboot", {{"count", status.reboots}, {"text", line}});
    }
}

void HttpApi::Impl::on_tap_record(const std::string &datagram)
{
    std::lock_guard guard(mutex);
    // add() need not yield a record for a datagram; without one no event is sent.
    if (auto record = tap.add(datagram))
        push_event("tap", *record);
}

// May be called with no connection open, which connect and the destructor rely on. It changes only
// the snapshot's flag; callers that want the page told call refresh(true) afterwards.
void HttpApi::Impl::close_console()
{
    // Unwatched while the descriptor is still open: once closed, its number can be given to
    // another file, and the loop would be watching that.
    if (console.connected())
        supervisor.unwatch(console.fd());
    console.close();
    std::lock_guard guard(mutex);
    client_connected = false;
}

void HttpApi::Impl::on_console_readable()
{
    std::vector<uiclient::event> got;
    // One read can bring packets and the error that ends the connection together, so the packets
    // are pushed first and the error is dealt with after them.
    std::error_code ec = console.read_events(got);
    {
        std::lock_guard guard(mutex);
        for (const uiclient::event &ev : got)
            push_event("packet", {{"type", std::string(1, static_cast<char>(ev.kind))},
                                  {"payload", bytes_to_json_text(ev.text)}});
        if (ec)
            push_log("console", "client connection closed: " + ec.message());
    }
    // Outside the block above because close_console() and refresh() each lock mutex themselves.
    if (ec) {
        close_console();
        refresh(true);
    }
}

// One SSE stream: the current state first, then every event as it comes.
void HttpApi::Impl::serve_events(httplib::Response &res)
{
    res.set_header("Cache-Control", "no-store");
    // The library calls the provider again and again for one stream; cursor and first live on the
    // heap so that they last from call to call.
    auto cursor = std::make_shared<uint64_t>(0);
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, cursor, first](size_t, httplib::DataSink &sink) {
            // The text is gathered under the lock and written after it is released, so a slow page
            // holds up its own thread and not the loop.
            std::string out;
            {
                std::unique_lock lock_events(mutex);
                // The snapshot and the cursor are taken under one lock: an event pushed before it
                // is already in the state sent, and one pushed after it has a number at or past
                // the cursor.
                if (*first) {
                    *first = false;
                    *cursor = next_seq;
                    // "retry: 1000" asks the browser to reconnect one second after the stream
                    // breaks. The frame event makes a new page fetch the picture without waiting
                    // for the next change.
                    out = "retry: 1000\n\nevent: state\ndata: " + dump(state_json()) +
                          "\n\nevent: frame\ndata: " + dump({{"seq", status.panel.frames}}) + "\n\n";
                } else {
                    // The wait gives up mutex while it sleeps. It ends on a new event, on the
                    // stop, or after kKeepAlive with neither.
                    events_changed.wait_for(lock_events, kKeepAlive,
                                            [&] { return stopping.load() || next_seq > *cursor; });
                    // Returning false ends the stream, which lets its pool thread finish during
                    // shutdown.
                    if (stopping)
                        return false;
                    if (!events.empty() && events.front().seq > *cursor)
                        *cursor = events.front().seq;  // fell behind: what is gone is skipped
                    // With the cursor at 10 and next_seq at 13, events 10, 11 and 12 go out in one
                    // write and the cursor moves to 13.
                    for (const StreamEvent &event : events)
                        if (event.seq >= *cursor)
                            out += event.text;
                    *cursor = next_seq;
                    // Nothing to send means the wait timed out. A line that starts with a colon is
                    // an SSE comment, which the page's event source ignores.
                    if (out.empty())
                        out = ": keep-alive\n\n";
                }
            }
            // A failed write returns false and so ends the stream; the release callback below then
            // gives the slot back.
            return sink.write(out.data(), out.size());
        },
        [this](bool) { --event_streams; });
}

void HttpApi::Impl::get_events(const httplib::Request &, httplib::Response &res)
{
    if (++event_streams > kMaxEventStreams) {
        --event_streams;
        return reply_and_close(res, 503, "too many event streams are open");
    }
    serve_events(res);
}

// Only pages and tools of this machine that name this server are served: a
// Host of another name is a web page that rebound its own name to
// 127.0.0.1, and a request from another site's page that changes the state,
// holds a stream or builds a large answer is refused. A body is refused on
// its Content-Length, before any of it is read; one without a
// Content-Length is refused too. A refused request ends its connection.
bool HttpApi::Impl::refuse(const httplib::Request &req, httplib::Response &res) const
{
    const std::string suffix = ":" + std::to_string(port);
    const std::string host = req.get_header_value("Host");
    bool reads = req.method == "GET" || req.method == "HEAD";
    int refusal = 0;
    std::string message;
    if (host != "127.0.0.1" + suffix && host != "localhost" + suffix) {
        refusal = 403;
        message = "this server answers only to 127.0.0.1" + suffix + " and localhost" + suffix;
    } else if ((!reads || std::ranges::count(kOwnSiteReads, req.path)) && from_another_site(req, host)) {
        refusal = 403;
        message = "requests from other sites are refused";
    } else if (req.has_header("Transfer-Encoding")) {
        refusal = 411;  // the library would gather chunks without a bound
        message = "a request body needs a Content-Length";
    } else if (req.get_header_value<uint64_t>("Content-Length") > kMaxBodyBytes) {
        refusal = 413;
        message = "a request body is at most " + std::to_string(kMaxBodyBytes) + " bytes";
    }
    if (!refusal)
        return false;
    reply_and_close(res, refusal, message);
    return true;
}

// Browsers ask for this on their own; "no content" answers them without a 404.
void HttpApi::Impl::get_favicon(const httplib::Request &, httplib::Response &res) { res.status = 204; }

void HttpApi::Impl::get_state(const httplib::Request &, httplib::Response &res)
{
    std::lock_guard guard(mutex);
    reply_json(res, state_json());
}

void HttpApi::Impl::get_frame_raw(const httplib::Request &, httplib::Response &res)
{
    // The number and the pixels are taken under one lock, so the header names the frame in the
    // body. set_content() copies the bytes, so they need not outlast the lock.
    std::lock_guard guard(mutex);
    res.set_header("X-Frame-Seq", std::to_string(status.panel.frames));
    res.set_content(reinterpret_cast<const char *>(status.panel.frame.data()), status.panel.frame.size(),
                    "application/octet-stream");
}

void HttpApi::Impl::get_frame_png(const httplib::Request &req, httplib::Response &res)
{
    int zoom = 1;
    if (req.has_param("zoom")) {
        std::string text = req.get_param_value("zoom");
        // Only a single digit is accepted, so "0", "10" and "2x" all give 0 and a 400. This form
        // of the test needs kMaxPngScale to be at most 9.
        zoom = text.size() == 1 && text[0] >= '1' && text[0] <= '0' + emu::kMaxPngScale ? text[0] - '0' : 0;
        if (!zoom)
            return reply_error(res, 400,
                               "\"zoom\" is a whole number 1.." + std::to_string(emu::kMaxPngScale));
    }
    // The frame is copied out and encoded after the lock is released, so the loop's refresh() does
    // not wait for the PNG.
    emu::Frame frame;
    uint64_t seq;
    {
        std::lock_guard guard(mutex);
        frame = status.panel.frame;
        seq = status.panel.frames;
    }
    res.set_header("X-Frame-Seq", std::to_string(seq));
    res.set_content(emu::frame_png_bytes(frame, zoom), "image/png");
}

void HttpApi::Impl::get_keys(const httplib::Request &, httplib::Response &res)
{
    reply_json(res, keypad_json());
}

void HttpApi::Impl::get_log(const httplib::Request &, httplib::Response &res)
{
    std::lock_guard guard(mutex);
    // Parentheses, not braces: the list is converted to one JSON array and not wrapped in another.
    // The oldest line comes first.
    reply_json(res, json(log));
}

void HttpApi::Impl::get_tap(const httplib::Request &req, httplib::Response &res)
{
    uint64_t since = 0;
    if (req.has_param("since")) {
        const std::string text = req.get_param_value("since");
        size_t used = 0;
        try {
            // stoull stops at the first character that is no digit, so "12x" leaves used at 2 and
            // fails the length test. It also accepts a minus sign and wraps the value round, hence
            // the separate test for '-'.
            since = std::stoull(text, &used);
        } catch (const std::exception &) {
            used = 0;
        }
        if (used == 0 || used != text.size() || text[0] == '-')
            return reply_error(res, 400, "\"since\" is a record's sequence number, 0 or more");
    }
    std::lock_guard guard(mutex);
    reply_json(res, tap.since(since));
}

void HttpApi::Impl::get_connections(const httplib::Request &, httplib::Response &res)
{
    std::lock_guard guard(mutex);
    reply_json(res, tap.connections());
}

void HttpApi::Impl::post_key(const json &request, httplib::Response &res)
{
    const KeypadKey *named = nullptr;
    if (request.contains("key") && request["key"].is_string()) {
        std::string label = request["key"];
        named = label.size() == 1 ? find_key(label[0]) : find_key(std::string_view(label));
        if (!named)
            return reply_error(res, 400, "no key \"" + label + "\"");
    }
    int code = named ? named->scan : field(request, "code", -1);
    std::string action = field<std::string>(request, "action", "press");
    if (code < 0 || code > 255)
        return reply_error(res, 400, "\"code\" must be a scan code 0..255, or \"key\" a key");
    std::vector<uint8_t> codes;
    if (action == "press") {
        codes = {static_cast<uint8_t>(code)};
    } else if (action == "release") {
        codes = {static_cast<uint8_t>(code | 0x80)};
    } else if (action == "tap") {
        const KeypadKey *key = named;
        for (const KeypadKey &k : keypad_keys())
            if (!key && k.scan == code)
                key = &k;
        codes = key ? tap_codes(*key) : std::vector<uint8_t>{static_cast<uint8_t>(code)};
    } else {
        return reply_error(res, 400, "\"action\" is press, release or tap");
    }
    // The server takes the keys before the clock moves on: at the clock as
    // it is now.
    auto taken_ms = loop([this, codes] {
        for (uint8_t c : codes)
            supervisor.key(c);
        return clock.state().now_ms;
    });
    if (!taken_ms)
        return reply_error(res, 503, "the simulator is stopping");
    reply_json(res, {{"sent", codes}, {"ms", *taken_ms}});
}

void HttpApi::Impl::post_clock(const json &request, httplib::Response &res)
{
    std::string action = field<std::string>(request, "action", "");
    // A double holds every whole number up to the bound exactly, and any
    // number of the body without overflow.
    double given_ms = field(request, "ms", -1.0);
    double speed = field(request, "speed", 0.0);
    if (action == "advance" && !(given_ms >= 0 && given_ms <= double(kMaxAdvanceMs)))
        return reply_error(res, 400, "advance needs \"ms\" in 0.." + std::to_string(kMaxAdvanceMs));
    if (action == "speed" && !(speed > 0))
        return reply_error(res, 400, "speed needs \"speed\" > 0");
    if (action != "run" && action != "pause" && action != "advance" && action != "speed")
        return reply_error(res, 400, "\"action\" is run, pause, advance or speed");
    auto result = loop([this, action, given_ms, speed] {
        bool ok = true;
        if (action == "run")
            clock.run();
        else if (action == "pause")
            clock.pause();
        else if (action == "speed")
            clock.set_speed(speed);
        else
            ok = clock.advance(static_cast<long long>(given_ms)).has_value();
        refresh(true);
        return ok;
    });
    if (!result)
        return reply_error(res, 503, "the simulator is stopping");
    std::lock_guard guard(mutex);
    json state = state_json()["clock"];
    if (!*result)
        state["error"] = "the server did not answer the clock";
    reply_json(res, state, *result ? 200 : 502);
}

void HttpApi::Impl::post_client_connect(const httplib::Request &, httplib::Response &res)
{
    auto result = loop([this] {
        // An open connection is dropped first, so connecting again replaces it. This also leaves
        // client_connected false if the new attempt fails.
        close_console();
        std::error_code ec = console.connect(uiclient::socket_path(supervisor.root()));
        if (!ec) {
            // The descriptor exists only once connect() has succeeded. The lock that follows ends
            // with this block, before refresh() takes it again.
            supervisor.watch(console.fd(), [this] { on_console_readable(); });
            std::lock_guard guard(mutex);
            client_connected = true;
        }
        refresh(true);
        // The message is returned on success as well, where it is not used; client_connected tells
        // the two apart.
        return ec.message();
    });
    if (!result)
        return reply_error(res, 503, "the simulator is stopping");
    std::lock_guard guard(mutex);
    if (!client_connected)
        return reply_error(res, 502, "cannot connect: " + *result);
    reply_json(res, {{"connected", true}});
}

void HttpApi::Impl::post_client_send(const json &request, httplib::Response &res)
{
    std::string command = field<std::string>(request, "command", "");
    std::string payload;
    // Counted in bytes, so a character beyond ASCII, which takes two or more in UTF-8, is refused.
    if (command.size() != 1)
        return reply_error(res, 400, "\"command\" must be one character");
    // "bytes" wins over "payload": it carries raw values as numbers, while the other carries them
    // as characters up to U+00FF.
    if (request.contains("bytes")) {
        const json &bytes = request["bytes"];
        if (!bytes.is_array())
            return reply_error(res, 400, "\"bytes\" must be an array of 0..255");
        for (const json &b : bytes) {
            if (!b.is_number_integer() || b.get<int>() < 0 || b.get<int>() > 255)
                return reply_error(res, 400, "\"bytes\" must be an array of 0..255");
            payload += static_cast<char>(b.get<int>());
        }
    } else if (!json_text_to_bytes(field<std::string>(request, "payload", ""), payload)) {
        return reply_error(res, 400, "\"payload\" holds a character above U+00FF");
    }
    auto result = loop([this, command, payload] {
        // Tested inside the call because console belongs to the loop thread, which may close it at
        // any moment before this runs. An empty string stands for success.
        if (!console.connected())
            return std::string("the console client is not connected");
        std::error_code ec = console.send(command[0], payload);
        return ec ? ec.message() : std::string();
    });
    if (!result)
        return reply_error(res, 503, "the simulator is stopping");
    if (!result->empty())
        return reply_error(res, 409, *result);
    reply_json(res, {{"sent", payload.size() + 5}});
}

void HttpApi::Impl::post_client_close(const httplib::Request &, httplib::Response &res)
{
    // Closing when nothing is connected succeeds too, so the page may ask for it in any state.
    if (!loop([this] {
            close_console();
            refresh(true);
            return true;
        }))
        return reply_error(res, 503, "the simulator is stopping");
    reply_json(res, {{"connected", false}});
}

void HttpApi::Impl::get_settings(const httplib::Request &, httplib::Response &res)
{
    // Only the read runs on the loop thread; the entry comes back as a value and is parsed here.
    auto entry = loop([this] { return supervisor.terminal().read_registry_entry("dev/syscfg", "syscfg"); });
    if (!entry)
        return reply_error(res, 503, "the simulator is stopping");
    reply_json(res, settings_json(parse_settings(*entry)));
}

// The names given are set (an empty value removes one); the others are kept.
void HttpApi::Impl::post_settings(const json &request, httplib::Response &res)
{
    if (!request.contains("settings") || !request["settings"].is_object())
        return reply_error(res, 400, "the body is {\"settings\": {\"NAME\": \"value\", ...}}");
    // The whole request is checked and converted before anything is written, so one bad setting
    // leaves them all as they were.
    Settings changes;
    for (const auto &[name, value] : request["settings"].items()) {
        std::string n, v;
        if (!value.is_string() || !json_text_to_bytes(name, n) ||
            !json_text_to_bytes(value.get<std::string>(), v) || !valid_setting(n, v))
            return reply_error(res, 400, "a setting is NAME: \"value\", without quotes or line ends");
        changes.emplace_back(n, v);
    }
    // Reading, merging and writing happen in one loop call. Split up, two requests could both read
    // the old settings and the later write would undo the earlier one.
    auto result = loop([this, changes] {
        emu::Terminal &terminal = supervisor.terminal();
        Settings settings = parse_settings(terminal.read_registry_entry("dev/syscfg", "syscfg"));
        for (const auto &[name, value] : changes)
            set_setting(settings, name, value);
        terminal.write_settings(settings);
        // The merged settings are returned, so the reply and the event show the full set and not
        // just the changes.
        return settings;
    });
    if (!result)
        return reply_error(res, 503, "the simulator is stopping");
    json settings = settings_json(*result);
    {
        std::lock_guard guard(mutex);
        // Tells the other open pages; the one that asked gets the same object as its reply.
        push_event("settings", settings);
    }
    reply_json(res, settings);
}

namespace {

json recording_json(const Recording &recording, long long clock_ms)
{
    return {{"active", recording.active()},
            {"frames", recording.frames()},
            {"ms", recording.elapsed_ms(clock_ms)},
            {"full", !recording.full().empty()}};
}

// A recording's end as the stop hands it back.
struct StoppedRecording {
    std::string webp;  // empty: none was under way, or the encoder failed
    bool was_active;
    int frames;
    long long ms;
    std::string full;
};

}  // namespace

void HttpApi::Impl::get_recording(const httplib::Request &, httplib::Response &res)
{
    std::lock_guard guard(mutex);
    reply_json(res, recording_json(recording, clock_state.now_ms));
}

// From the frame shown now, at the clock's last reading; one under way is
// dropped. The encoder's work is done on the loop thread, which also adds
// the frames, so that its memory is used again and again there instead of
// staying behind in every HTTP thread that started or stopped a recording.
void HttpApi::Impl::post_recording_start(const httplib::Request &, httplib::Response &res)
{
    auto started = loop([this] {
        std::lock_guard guard(mutex);
        recording.start(status.panel.frame, clock_state.now_ms);
        return recording_json(recording, clock_state.now_ms);
    });
    if (!started)
        return reply_error(res, 503, "the simulator is stopping");
    reply_json(res, *started);
}

// The animated WebP, with the frame count and the virtual time it covers in
// headers. A recording that reached its bound is handed back all the same,
// with 507 and the reason.
void HttpApi::Impl::post_recording_stop(const httplib::Request &, httplib::Response &res)
{
    auto stopped = loop([this] {
        std::lock_guard guard(mutex);
        bool was_active = recording.active();
        std::string webp = recording.stop(clock_state.now_ms);
        return StoppedRecording{std::move(webp), was_active, recording.frames(),
                                recording.elapsed_ms(clock_state.now_ms), recording.full()};
    });
    if (!stopped)
        return reply_error(res, 503, "the simulator is stopping");
    if (!stopped->was_active)
        return reply_error(res, 409, "no recording is under way");
    if (stopped->webp.empty())
        return reply_error(res, 500, "the recording could not be encoded");
    res.status = stopped->full.empty() ? 200 : 507;
    if (!stopped->full.empty())
        res.set_header("X-Recording-Error", stopped->full);
    res.set_header("X-Recording-Frames", std::to_string(stopped->frames));
    res.set_header("X-Recording-Ms", std::to_string(stopped->ms));
    res.set_header("Content-Type", "image/webp");
    res.body = std::move(stopped->webp);
}

void HttpApi::Impl::routes()
{
    for (const WebAsset &asset : web_assets()) {
        auto serve = [&asset](const httplib::Request &, httplib::Response &res) {
            res.set_content(asset.data.data(), asset.data.size(), std::string(asset.content_type).c_str());
        };
        server.Get(std::string(asset.path), serve);
        if (asset.path == "/index.html")
            server.Get("/", serve);
    }

    // The API: method, path and handler.
    struct ApiRoute {
        const char *method;  // "GET" or "POST"
        const char *path;
        void (Impl::*handle)(const httplib::Request &, httplib::Response &);
        void (Impl::*handle_json)(const json &, httplib::Response &);  // the body a JSON object
    };
    static constexpr ApiRoute api[] = {
        {"GET", "/favicon.ico", &Impl::get_favicon, nullptr},
        {"GET", "/api/state", &Impl::get_state, nullptr},
        {"GET", "/api/frame.raw", &Impl::get_frame_raw, nullptr},
        {"GET", "/api/frame.png", &Impl::get_frame_png, nullptr},
        {"GET", "/api/keys", &Impl::get_keys, nullptr},
        {"GET", "/api/log", &Impl::get_log, nullptr},
        {"GET", "/api/events", &Impl::get_events, nullptr},
        {"GET", "/api/tap", &Impl::get_tap, nullptr},
        {"GET", "/api/connections", &Impl::get_connections, nullptr},
        {"POST", "/api/key", nullptr, &Impl::post_key},
        {"POST", "/api/clock", nullptr, &Impl::post_clock},
        {"POST", "/api/client/connect", &Impl::post_client_connect, nullptr},
        {"POST", "/api/client/send", nullptr, &Impl::post_client_send},
        {"POST", "/api/client/close", &Impl::post_client_close, nullptr},
        {"GET", "/api/settings", &Impl::get_settings, nullptr},
        {"POST", "/api/settings", nullptr, &Impl::post_settings},
        {"GET", "/api/recording", &Impl::get_recording, nullptr},
        {"POST", "/api/recording/start", &Impl::post_recording_start, nullptr},
        {"POST", "/api/recording/stop", &Impl::post_recording_stop, nullptr},
    };
    for (const ApiRoute &route : api) {
        httplib::Server::Handler handler;
        if (route.handle)
            handler = [this, handle = route.handle](const httplib::Request &req, httplib::Response &res) {
                (this->*handle)(req, res);
            };
        else
            handler = [this, handle = route.handle_json](const httplib::Request &req,
                                                         httplib::Response &res) {
                try {
                    if (auto request = request_json(req, res))
                        (this->*handle)(*request, res);
                } catch (const BadRequest &e) {
                    reply_error(res, 400, e.what());
                }
            };
        if (std::string_view(route.method) == "GET") {
            server.Get(route.path, std::move(handler));
        } else {
            posts[route.path] = handler;
            server.Post(route.path, std::move(handler));
        }
    }

    server.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        using Done = httplib::Server::HandlerResponse;
        if (refuse(req, res))
            return Done::Handled;
        // Without a Content-Length a request has no body, but the library
        // would read one until the connection ends: such requests are
        // routed here.
        if (req.method == "GET" || req.method == "HEAD" || req.has_header("Content-Length"))
            return Done::Unhandled;
        if (auto post = posts.find(req.path); req.method == "POST" && post != posts.end())
            post->second(req, res);
        else
            res.status = 404;
        return Done::Handled;
    });
    // A client that waits for "100 Continue" before its body is refused
    // without it.
    server.set_expect_100_continue_handler([this](const httplib::Request &req, httplib::Response &res) {
        return refuse(req, res) ? res.status : 100;
    });
    server.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr ep) {
        std::string message = "internal error";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception &e) {
            message = e.what();
        } catch (...) {
        }
        reply_error(res, 500, message);
    });
}

HttpApi::HttpApi(Supervisor &supervisor, ClockDriver &clock, HttpOptions options)
    : impl_(std::make_unique<Impl>(supervisor, clock))
{
    Impl &impl = *impl_;
    impl.app_steps = std::move(options.app_steps);
    impl.server.new_task_queue = [] { return new httplib::ThreadPool(kPoolThreads); };
    impl.server.set_read_timeout(kReadTimeout);
    impl.server.set_keep_alive_timeout(std::chrono::seconds(kReadTimeout).count());
    impl.server.set_payload_max_length(kMaxBodyBytes);
    // The library listens with a backlog of 5: a burst of connections
    // would have the page's own wait for the kernel to retry. The socket is
    // noted here and given a full backlog once it is bound.
    int listening = -1;
    impl.server.set_socket_options([&listening](socket_t sock) {
        httplib::default_socket_options(sock);
        listening = sock;
    });
    impl.routes();
    const char *host = "127.0.0.1";
    if (options.port == 0)
        impl.port = impl.server.bind_to_any_port(host);
    else if (impl.server.bind_to_port(host, options.port))
        impl.port = options.port;
    else if (options.fall_back) {
        impl.port = impl.server.bind_to_any_port(host);
        if (impl.port > 0)
            std::fprintf(stderr, "uisim: port %d is taken; the page is on port %d\n", options.port,
                         impl.port);
    }
    if (impl.port > 0)
        ::listen(listening, SOMAXCONN);
    if (impl.port <= 0)
        throw std::runtime_error("uisim: cannot listen on " + std::string(host) + ":" +
                                 std::to_string(options.port) +
                                 " (another uisim? try --http-port 0 or --no-http)");

    std::weak_ptr<bool> alive = impl.alive;
    supervisor.on_notice([alive, &impl](const std::string &line) {
        if (auto a = alive.lock(); a && *a)
            impl.on_notice(line);
    });
    supervisor.on_tap_record([alive, &impl](const std::string &datagram) {
        if (auto a = alive.lock(); a && *a)
            impl.on_tap_record(datagram);
    });
    clock.on_change([alive, &impl] {
        if (auto a = alive.lock(); a && *a)
            impl.refresh(false);
    });
    impl.refresh(true);
    impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
}

HttpApi::~HttpApi()
{
    Impl &impl = *impl_;
    *impl.alive = false;
    // Set before the streams are woken, since each one tests it on waking and would go back to
    // sleep otherwise.
    impl.stopping = true;
    {
        // Taking the mutex for the signal closes a gap: a stream that has just tested the flag but
        // is not yet waiting would miss it and sleep on for up to ten seconds.
        std::lock_guard guard(impl.mutex);
        impl.events_changed.notify_all();
    }
    impl.server.stop();
    // Joined before the rest is torn down, because the server thread and its handlers use impl.
    if (impl.thread.joinable())
        impl.thread.join();
    // Last of all the client's descriptor leaves the supervisor's watch list, whose callback
    // points into impl.
    impl.close_console();
}

int HttpApi::port() const { return impl_->port; }

}  // namespace uisim
