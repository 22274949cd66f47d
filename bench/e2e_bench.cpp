// SPDX-License-Identifier: GPL-2.0-only
// End to end: the real uisvr binary on an emulated terminal, driven through
// its client socket, dev/kbd and (where it runs on the virtual clock) its
// clock socket, and timed or watched on the real clock from outside.
//
//   e2e_bench latency IDLE KEYS PAGE  key byte on dev/kbd to its "K" packet at
//                                     the client, with IDLE more clients
//                                     connected; PAGE text or full-input
//   e2e_bench throughput N            N "T" pages, then 100 N non-drawing
//                                     requests, from one client
//   e2e_bench scaling IDLE N          N "S" requests from one client with
//                                     IDLE more clients connected that send
//                                     nothing: requests per second
//   e2e_bench roundtrip N             N sequential "L"+"G" -> "I" round trips
//                                     on an input screen: round trips per
//                                     second, median and p99, and the part
//                                     until the display has taken the frame
//   e2e_bench pages N                 N full "T" pages one after the other,
//                                     each waited for at the display (for
//                                     the system calls of one page)
//   e2e_bench idle virtual|real       context switches over 10 s once the
//                                     display is off and the backlight dark
//   e2e_bench memory CLIENTS          VmRSS and VmHWM with CLIENTS clients
//                                     connected, each having sent a page
//   e2e_bench startup RUNS            from the start of the server to its
//                                     client socket taking a connection, and
//                                     to the end of its start-up (the
//                                     backlight switched on), RUNS times
//
// Each prints one line of name=value pairs, the values without blanks. Before
// the mode, --server PATH runs another build of the server than this one's.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_pages.h"
#include "emu/child.h"
#include "emu/terminal.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr auto kStopGrace = 10s;  // SIGTERM, then SIGKILL

// Unwinds, so that the server is stopped and the terminal's root removed.
[[noreturn]] void fail(const std::string &what) { throw std::runtime_error(what); }

void send_all(int fd, const std::string &bytes)
{
    for (size_t sent = 0; sent < bytes.size();) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            fail(std::string("send: ") + std::strerror(errno));
        sent += static_cast<size_t>(n);
    }
}

void recv_all(int fd, char *buf, size_t length)
{
    for (size_t got = 0; got < length;) {
        ssize_t n = recv(fd, buf + got, length - got, 0);
        if (n <= 0)
            fail(n == 0 ? "the server closed the connection" : "no reply from the server");
        got += static_cast<size_t>(n);
    }
}

// The frames the emulated display has taken, and a wait for a number of them.
// The count lives as long as the terminal's callback may still run.
class frame_counter {
    struct state {
        std::mutex mutex;
        std::condition_variable changed;
        unsigned long long frames = 0;
        steady::time_point last;  // when the last frame was taken
    };
    std::shared_ptr<state> state_ = std::make_shared<state>();

public:
    explicit frame_counter(emu::Terminal &term)
    {
        term.on_event([s = state_](const emu::Event &event) {
            if (event.kind != emu::Event::Frame)
                return;
            std::lock_guard lock(s->mutex);
            ++s->frames;
            s->last = steady::now();
            s->changed.notify_all();
        });
    }
    unsigned long long count()
    {
        std::lock_guard lock(state_->mutex);
        return state_->frames;
    }
    steady::time_point last()
    {
        std::lock_guard lock(state_->mutex);
        return state_->last;
    }
    void wait_for(unsigned long long n)
    {
        std::unique_lock lock(state_->mutex);
        if (!state_->changed.wait_for(lock, 60s, [&] { return state_->frames >= n; }))
            fail("the display did not get the frames expected");
    }
};

const char *server_binary = UISVR_BINARY;

// The server binary with --root on the terminal; its traces go to a file of
// the root. On the virtual clock the clock socket is connected too.
struct server_process {
    emu::Terminal &term;
    pid_t pid = -1;
    int clock_fd = -1;

    server_process(emu::Terminal &terminal, bool virtual_time) : term(terminal)
    {
        std::vector<std::string> args{server_binary, "--root", term.root(), "--log-level", "0"};
        if (virtual_time)
            args.emplace_back("--virtual-time");
        int log = open(term.path("uisvr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid = emu::spawn_child(args, 0, log, log);
        close(log);
        if (pid < 0)
            fail(std::string("fork: ") + std::strerror(errno));
        // The backlight is the last device the start-up switches on; the
        // client socket takes connections long before.
        const auto deadline = steady::now() + 10s;
        while (term.backlight().requests == 0) {
            if (steady::now() > deadline || waitpid(pid, nullptr, WNOHANG) != 0) {
                stop();
                fail("uisvr did not come up");
            }
            std::this_thread::sleep_for(5ms);
        }
        if (virtual_time && (clock_fd = uiclient::connect_unix(term.path("run/clock"))) < 0) {
            stop();
            fail("no clock socket");
        }
    }
    ~server_process() { stop(); }
    void stop()
    {
        if (clock_fd >= 0)
            close(clock_fd);
        clock_fd = -1;
        if (pid > 0)
            emu::stop_child(pid, kStopGrace);
        pid = -1;
    }
    void advance(long long ms)
    {
        send_all(clock_fd, "advance " + std::to_string(ms) + "\n");
        char c = 0;
        while (c != '\n')
            recv_all(clock_fd, &c, 1);
    }
    // A field of /proc/<pid>/status, in its own unit (kB for the sizes).
    long long status_field(const std::string &name) const
    {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with(name + ":"))
                return std::atoll(line.c_str() + name.size() + 1);
        fail("no " + name + " in /proc/" + std::to_string(pid) + "/status");
    }
    long long context_switches() const
    {
        return status_field("voluntary_ctxt_switches") + status_field("nonvoluntary_ctxt_switches");
    }
    // The system call the server is blocked in: "epoll_wait(timeout=-1)" and the like.
    std::string blocked_in() const
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
        long long nr = -1;
        std::string args[4];
        in >> nr >> args[0] >> args[1] >> args[2] >> args[3];
        const auto arg = [&](int i) { return std::strtoull(args[i].c_str(), nullptr, 16); };
        const auto timeout = [&](const char *call, int i) {
            return std::string(call) + "(timeout=" + std::to_string(static_cast<int>(arg(i))) + ")";
        };
#ifdef SYS_epoll_wait
        if (nr == SYS_epoll_wait)
            return timeout("epoll_wait", 3);
#endif
        if (nr == SYS_epoll_pwait)
            return timeout("epoll_pwait", 3);
        if (nr == SYS_poll)
            return timeout("poll", 2);
        if (nr == SYS_ppoll)
            return std::string("ppoll(timeout=") + (arg(2) ? "set" : "none") + ")";
        return "syscall(" + std::to_string(nr) + ")";
    }
};

int client_of(emu::Terminal &term)
{
    int fd = uiclient::connect_unix(term.path("tmp/uisvr.0"));
    if (fd < 0)
        fail("cannot connect a client");
    // A lost packet ends the run instead of hanging it.
    const timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

// Connections that only stay open, for the cost of many watched descriptors.
std::vector<int> idle_clients(emu::Terminal &term, int count)
{
    std::vector<int> fds;
    for (int i = 0; i < count; ++i)
        fds.push_back(client_of(term));
    return fds;
}

emu::TerminalOptions quiet_terminal()
{
    emu::TerminalOptions options;
    options.record_requests = false;
    return options;
}

long long micros(steady::duration d)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// The sample at quantile q of sorted samples.
long long quantile(const std::vector<long long> &sorted, double q)
{
    return sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1))];
}

int latency(int idle, int keys, const std::string &page)
{
    emu::Terminal term(quiet_terminal());
    frame_counter frames(term);
    server_process server(term, false);
    const std::vector<int> idle_fds = idle_clients(term, idle);
    // The newest connection has the focus and gets the keys.
    const int client = client_of(term);
    const bool input = page == "full-input";
    const unsigned long long expected = frames.count() + (input ? 2 : 1);
    send_all(client, input
                         ? bench::frame('B', bench::volume_popup) + bench::frame('i', bench::full_input_page)
                         : bench::frame('T', bench::short_text_page));
    frames.wait_for(expected);

    const int warm_up = 50;
    std::vector<long long> samples;
    for (int i = 0; i < warm_up + keys; ++i) {
        const uint8_t code = input ? bench::scan_code(i) : bench::SCAN_1;
        char packet[6];
        const auto start = steady::now();
        term.key(code);
        recv_all(client, packet, sizeof packet);
        const auto end = steady::now();
        if (packet[0] != 'K')
            fail("expected a \"K\" packet");
        if (i >= warm_up)
            samples.push_back(micros(end - start));
    }
    std::sort(samples.begin(), samples.end());
    std::printf("latency clients=%d page=%s keys=%d", idle + 1, page.c_str(), keys);
    if (!samples.empty())
        std::printf(" median_us=%lld p99_us=%lld max_us=%lld", quantile(samples, 0.5),
                    quantile(samples, 0.99), samples.back());
    std::printf("\n");
    for (int fd : idle_fds)
        close(fd);
    close(client);
    return 0;
}

// Requests per second until the display has taken `frames_expected` frames.
double rate(int client, frame_counter &frames, const std::string &bytes, unsigned long long frames_expected,
            long long requests)
{
    const auto start = steady::now();
    send_all(client, bytes);
    frames.wait_for(frames_expected);
    const double seconds = std::chrono::duration<double>(steady::now() - start).count();
    return static_cast<double>(requests) / seconds;
}

int throughput(int pages)
{
    emu::Terminal term(quiet_terminal());
    frame_counter frames(term);
    server_process server(term, false);
    const int client = client_of(term);
    send_all(client, bench::frame('B', bench::volume_popup));
    frames.wait_for(frames.count() + 1);

    std::string bytes;
    for (int i = 0; i < pages; ++i)
        bytes += bench::frame('T', bench::full_page);
    const double page_rate = rate(client, frames, bytes, frames.count() + pages, pages);

    // The last request draws, so the display tells when all have been done.
    const long long plain = 100LL * pages;
    bytes.clear();
    for (long long i = 0; i < plain; ++i)
        bytes += bench::frame('S', "DTMF");
    bytes += bench::frame('T', bench::short_text_page);
    const double plain_rate = rate(client, frames, bytes, frames.count() + 1, plain);
    std::printf("throughput pages=%d pages_per_s=%.0f requests=%lld requests_per_s=%.0f\n", pages, page_rate,
                plain, plain_rate);
    close(client);
    return 0;
}

int scaling(int idle, long long requests)
{
    emu::Terminal term(quiet_terminal());
    frame_counter frames(term);
    server_process server(term, false);
    const std::vector<int> idle_fds = idle_clients(term, idle);
    const int client = client_of(term);
    send_all(client, bench::frame('T', bench::short_text_page));
    frames.wait_for(frames.count() + 1);

    std::string bytes;
    for (long long i = 0; i < requests; ++i)
        bytes += bench::frame('S', "DTMF");
    bytes += bench::frame('T', bench::short_text_page);
    const double per_s = rate(client, frames, bytes, frames.count() + 1, requests);
    std::printf("scaling clients=%d requests=%lld requests_per_s=%.0f\n", idle + 1, requests, per_s);
    for (int fd : idle_fds)
        close(fd);
    close(client);
    return 0;
}

// One packet: its type byte, four length digits and the payload.
char recv_packet(int fd)
{
    char head[6] = {};
    recv_all(fd, head, 5);
    std::string payload(static_cast<size_t>(std::atoi(head + 1)), '\0');
    recv_all(fd, payload.data(), payload.size());
    return head[0];
}

int roundtrip(int trips)
{
    emu::Terminal term(quiet_terminal());
    frame_counter frames(term);
    server_process server(term, false);
    const int client = client_of(term);
    send_all(client, bench::frame('i', bench::short_input_page));
    frames.wait_for(frames.count() + 1);

    // "L" types the page's text, "G" submits it: a redraw, the frame pushed, the "I" packet.
    const std::string request = bench::frame('L', "59") + bench::frame('G', "");
    const int warm_up = 50;
    std::vector<long long> trip_us, frame_us;
    steady::duration measured{};
    for (int i = 0; i < warm_up + trips; ++i) {
        const unsigned long long expected = frames.count() + 1;
        const auto start = steady::now();
        send_all(client, request);
        if (recv_packet(client) != 'I')
            fail("expected an \"I\" packet");
        const auto end = steady::now();
        frames.wait_for(expected);
        if (i < warm_up)
            continue;
        measured += end - start;
        trip_us.push_back(micros(end - start));
        frame_us.push_back(micros(frames.last() - start));
    }
    std::sort(trip_us.begin(), trip_us.end());
    std::sort(frame_us.begin(), frame_us.end());
    std::printf("roundtrip trips=%d", trips);
    if (trips > 0)
        std::printf(" per_s=%.0f median_us=%lld p99_us=%lld to_frame_median_us=%lld",
                    trips / std::chrono::duration<double>(measured).count(), quantile(trip_us, 0.5),
                    quantile(trip_us, 0.99), quantile(frame_us, 0.5));
    std::printf("\n");
    close(client);
    return 0;
}

int pages(int count)
{
    emu::Terminal term(quiet_terminal());
    frame_counter frames(term);
    server_process server(term, false);
    const int client = client_of(term);
    const std::string page = bench::frame('T', bench::full_page);
    for (int i = 0; i < count; ++i) {
        const unsigned long long expected = frames.count() + 1;
        send_all(client, page);
        frames.wait_for(expected);
    }
    std::printf("pages pages=%d\n", count);
    close(client);
    return 0;
}

int idle(bool virtual_time)
{
    emu::Terminal term(quiet_terminal());
    server_process server(term, virtual_time);
    const int client = client_of(term);
    send_all(client, bench::frame('T', bench::short_text_page));
    if (virtual_time) {
        // 60 s to the display off, 45 s to the backlight dark.
        server.advance(70000);
    } else {
        std::this_thread::sleep_for(75s);
    }
    // Whatever the last step left to do is done by now.
    std::this_thread::sleep_for(500ms);
    const emu::PanelState panel = term.panel();
    const emu::BacklightState backlight = term.backlight();
    if (panel.on || backlight.state != 0)
        fail("the display is not off or the backlight not dark");
    const long long before = server.context_switches();
    const auto start = steady::now();
    std::this_thread::sleep_for(10s);
    const long long after = server.context_switches();
    const double seconds = std::chrono::duration<double>(steady::now() - start).count();
    std::printf("idle clock=%s seconds=%.1f context_switches=%lld blocked_in=%s\n",
                virtual_time ? "virtual" : "real", seconds, after - before, server.blocked_in().c_str());
    close(client);
    return 0;
}

int memory(int clients)
{
    emu::Terminal term(quiet_terminal());
    frame_counter frames(term);
    server_process server(term, true);
    const long long rss_alone = server.status_field("VmRSS");
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i)
        fds.push_back(client_of(term));
    // Each sends the full page; the newest, in focus, has it drawn.
    const unsigned long long expected = frames.count() + 1;
    for (int fd : fds)
        send_all(fd, bench::frame('T', bench::full_page));
    frames.wait_for(expected);
    std::this_thread::sleep_for(500ms);
    std::printf("memory clients=%d rss_kb=%lld hwm_kb=%lld rss_kb_without_clients=%lld\n", clients,
                server.status_field("VmRSS"), server.status_field("VmHWM"), rss_alone);
    for (int fd : fds)
        close(fd);
    return 0;
}

// Each run on a terminal of its own: a client tries to connect from another
// thread while the server starts, and the emulator notes when the backlight
// is switched on.
int startup(int runs)
{
    std::vector<long long> listening_us, ready_us;
    for (int i = 0; i < runs; ++i) {
        emu::Terminal term(quiet_terminal());
        auto lit = std::make_shared<std::atomic<steady::rep>>(0);
        term.on_event([lit](const emu::Event &event) {
            steady::rep none = 0;
            if (event.kind == emu::Event::Backlight)
                lit->compare_exchange_strong(none, steady::now().time_since_epoch().count());
        });
        const std::string socket = term.path("tmp/uisvr.0");
        const auto start = steady::now();
        std::thread client([&] {
            int fd;
            while ((fd = uiclient::connect_unix(socket)) < 0 && steady::now() - start < 10s) {
            }
            listening_us.push_back(micros(steady::now() - start));
            close(fd);
        });
        {
            const server_process server(term, false);
            client.join();
        }
        ready_us.push_back(micros(steady::time_point(steady::duration(lit->load())) - start));
    }
    std::sort(listening_us.begin(), listening_us.end());
    std::sort(ready_us.begin(), ready_us.end());
    std::printf("startup runs=%d listening_median_us=%lld listening_min_us=%lld listening_max_us=%lld "
                "ready_median_us=%lld ready_min_us=%lld ready_max_us=%lld\n",
                runs, quantile(listening_us, 0.5), listening_us.front(), listening_us.back(),
                quantile(ready_us, 0.5), ready_us.front(), ready_us.back());
    return 0;
}

int run(int argc, char **argv)
{
    if (argc > 2 && std::strcmp(argv[1], "--server") == 0) {
        server_binary = argv[2];
        argv += 2;
        argc -= 2;
    }
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "latency" && argc == 5)
        return latency(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    if (mode == "throughput" && argc == 3)
        return throughput(std::atoi(argv[2]));
    if (mode == "scaling" && argc == 4)
        return scaling(std::atoi(argv[2]), std::atoll(argv[3]));
    if (mode == "roundtrip" && argc == 3)
        return roundtrip(std::atoi(argv[2]));
    if (mode == "pages" && argc == 3)
        return pages(std::atoi(argv[2]));
    if (mode == "idle" && argc == 3)
        return idle(std::strcmp(argv[2], "real") != 0);
    if (mode == "memory" && argc == 3)
        return memory(std::atoi(argv[2]));
    if (mode == "startup" && argc == 3)
        return startup(std::max(1, std::atoi(argv[2])));
    std::fprintf(
        stderr,
        "usage: e2e_bench [--server PATH] latency IDLE KEYS text|full-input | throughput N | "
        "scaling IDLE N | roundtrip N | pages N | idle virtual|real | memory CLIENTS | startup RUNS\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "e2e_bench: %s\n", e.what());
        return 1;
    }
}
