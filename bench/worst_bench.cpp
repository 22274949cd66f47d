// SPDX-License-Identifier: GPL-2.0-only
// The worst single requests and keys found: the largest menus and pages a
// request can carry (9,999 bytes), selection counts at their limit, the
// menu keys and their auto-repeat where they wrap around the largest menus,
// keys on the largest input screens, and a request of every command at the
// largest payload, every byte one that the protocol tap escapes. For each,
// the CPU time of the thread that runs the server (in this process, on an
// emulated terminal, at the default log level) and the bytes it writes to
// standard output and standard error, for the one measured request, key or
// timer expiry only.
//
//   worst_bench [RUNS] [tap]   every case RUNS times (default 3); with "tap",
//                              with the protocol tap on and a reader taking
//                              its records. Prints one line per case, then
//                              the worst of all and the worst request:
//   case=NAME cpu_us=MEDIAN max_cpu_us=MAX trace_bytes=N
//   worst_cpu_us=N worst_cpu_case=NAME worst_trace_bytes=N worst_trace_case=NAME
//     worst_request_cpu_us=N worst_request_case=NAME   (on the same line)
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_pages.h"
#include "bench_root.h"
#include "core/uisvr.h"
#include "keypad/dispatch.h"

namespace {

enum class action { request, key, dispatch, advance };

struct step {
    action kind;
    char cmd = 0;  // request: the command byte; dispatch: the logical key
    std::string payload;
    long long arg = 0;  // key: the scan code; advance: milliseconds
};

step request(char cmd, std::string payload = {}) { return {action::request, cmd, std::move(payload), 0}; }
step scan(uint8_t code) { return {action::key, 0, {}, code}; }
step logical(char key) { return {action::dispatch, key, {}, 0}; }
step advance(long long ms) { return {action::advance, 0, {}, ms}; }

struct worst_case {
    std::string name;
    std::vector<step> setup;
    step measured;
};

// Starts the step; run() carries it out.
void begin(bench_server &server, const step &s)
{
    if (s.kind == action::request)
        server.write_request(s.cmd, s.payload);
    else if (s.kind == action::key)
        server.term.key(static_cast<uint8_t>(s.arg));
}

void run(bench_server &server, const step &s)
{
    if (s.kind == action::dispatch)
        uisvr_dispatch_key(server.record(), static_cast<unsigned char>(s.cmd));
    else if (s.kind == action::advance)
        app_advance(s.arg);
    server.pump();
    std::fflush(nullptr);
}

// Standard output and standard error of the process go to one file while it
// lives; size() tells how much has been written to them.
struct trace_file {
    int saved_out = dup(1);
    int saved_err = dup(2);
    int fd;
    trace_file()
    {
        char path[] = "/tmp/worst_bench.XXXXXX";
        fd = mkstemp(path);
        unlink(path);
        std::fflush(nullptr);
        dup2(fd, 1);
        dup2(fd, 2);
    }
    ~trace_file()
    {
        std::fflush(nullptr);
        dup2(saved_out, 1);
        dup2(saved_err, 2);
        close(fd);
    }
    long long size() const
    {
        struct stat st {};
        fstat(fd, &st);
        return st.st_size;
    }
    // Empties the file, so that the runs do not fill the disk.
    void reset() const
    {
        [[maybe_unused]] int r = ftruncate(fd, 0);
        lseek(fd, 0, SEEK_SET);
    }
    // Writes to the standard output the process had before.
    void report(const std::string &line) const
    {
        [[maybe_unused]] ssize_t n = write(saved_out, line.data(), line.size());
    }
};

long long thread_cpu_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// ---- The inputs ----

constexpr size_t MAX_PAYLOAD = 9999;

// count lines of width characters, each with its newline.
std::string lines(int count, int width, char c = 'x')
{
    std::string text;
    for (int i = 0; i < count; i++)
        text += std::string(static_cast<size_t>(width), c) + "\n";
    return text;
}

// Lines of width characters (with their newlines) up to the largest payload.
std::string filled(int width) { return lines(static_cast<int>(MAX_PAYLOAD) / (width + 1), width); }

// A page with eight display and eight notification lines of the given width,
// and the edit marker on the eighth display line when marked.
std::string page_of(int width, bool marked)
{
    std::string page = "disp\n";
    for (int i = 0; i < 8; i++) {
        if (marked && i == 7)
            page += "<i7\n<S\n";
        else
            page += "<S" + std::string(static_cast<size_t>(width), static_cast<char>('a' + i)) + "\n";
    }
    page += "notify\n";
    for (int i = 0; i < 8; i++)
        page += "<S" + std::string(static_cast<size_t>(width), static_cast<char>('A' + i)) + "\n";
    return page;
}

// The largest page of eight and eight lines: their width as far as 9,999 bytes go.
std::string largest_page(bool marked) { return page_of(static_cast<int>(MAX_PAYLOAD - 50) / 16 - 3, marked); }

struct menu {
    const char *name;
    std::string text;
};

std::vector<menu> menus()
{
    return {
        {"newlines", std::string(MAX_PAYLOAD, '\n')},
        {"2-char-lines", filled(1)},
        {"26-char-lines", filled(26)},
        {"27-char-lines", filled(27)},
        {"199-char-lines", lines(49, 199)},
        {"one-line", std::string(MAX_PAYLOAD - 1, 'x') + "\n"},
    };
}

const std::string volume_off("\x03\xff", 2);
constexpr uint8_t SCAN_1 = 0x53;
constexpr uint8_t SCAN_2 = 0x52;
constexpr uint8_t SCAN_SELECT = 0x11;

std::vector<worst_case> cases()
{
    // Every case starts from a short page without an auto-repeat running.
    const std::vector<step> fresh = {logical('D'), request('B', volume_off),
                                     request('T', bench::short_text_page)};
    auto with = [&](std::vector<step> more) {
        std::vector<step> all = fresh;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    std::vector<worst_case> list;
    for (const menu &m : menus()) {
        const std::string n = m.name;
        const step show = request('M', m.text);
        list.push_back({"M " + n, with({}), show});
        list.push_back({"M " + n + ", t 7fffffff", with({show}), request('t', "7fffffff")});
        list.push_back({"M " + n + ", u wrapping to the last line", with({show}), logical('u')});
        list.push_back({"M " + n + ", d wrapping to the first line", with({show, logical('u'), logical('D')}),
                        logical('d')});
        list.push_back({"M " + n + ", auto-repeat wrapping to the last line",
                        with({show, logical('d'), logical('D'), logical('u')}), advance(200)});
        list.push_back({"M " + n + ", select on the last line", with({show, request('t', "7fffffff")}),
                        scan(SCAN_SELECT)});
    }
    const std::string newlines(MAX_PAYLOAD, '\n');
    list.push_back({"T newlines, t 7fffffff", with({request('T', newlines)}), request('t', "7fffffff")});
    list.push_back({"T largest page", with({}), request('T', largest_page(false))});
    std::string headers;
    while (headers.size() + 8 <= MAX_PAYLOAD)
        headers += "disp\n";
    list.push_back({"T of 1999 section headers", with({}), request('T', headers + "<MA")});
    list.push_back({"w largest page", with({}), request('w', largest_page(false))});
    list.push_back({"w 63-char lines, volume popup", with({request('B', bench::volume_popup)}),
                    request('w', page_of(63, false))});
    list.push_back({"I largest input screen", with({}), request('I', largest_page(true))});
    list.push_back({"i 63-char lines, key 1",
                    with({request('B', bench::volume_popup), request('i', page_of(63, true))}),
                    scan(SCAN_1)});
    list.push_back({"i 63-char lines, ALPHABET key 2 on a long echo",
                    with({request('B', bench::volume_popup), request('i', page_of(63, true)),
                          request('S', "ALPHABET"), request('m', std::string(180, '7'))}),
                    scan(SCAN_2)});
    list.push_back({"m 9999 bytes on the largest input screen", with({request('i', largest_page(true))}),
                    request('m', std::string(MAX_PAYLOAD, '5'))});
    list.push_back(
        {"L 59 on the largest input screen", with({request('i', largest_page(true))}), request('L', "59")});
    list.push_back({"G on a full entry",
                    with({request('i', largest_page(true)), request('m', std::string(187, '5'))}),
                    request('G')});
    list.push_back({"W wallpaper", with({}), request('W')});
    list.push_back({"B volume popup", with({}), request('B', bench::volume_popup)});
    list.push_back({"unknown command, 9999 bytes", with({}), request('x', std::string(MAX_PAYLOAD, 'x'))});
    // The tap writes each of these bytes as six characters besides its two
    // hexadecimal digits; a page of them draws one line.
    const std::string escaped = "disp\n<S" + std::string(MAX_PAYLOAD - 7, '\xe9');
    for (char cmd : std::string("BGILMPSTWimoptw?"))
        list.push_back({std::string(1, cmd) + " of 9999 bytes to escape", with({}), request(cmd, escaped)});
    return list;
}

struct result {
    std::string name;
    long long median_ns;
    long long max_ns;
    long long trace_bytes;
};

result measure(bench_server &server, const trace_file &trace, const worst_case &c, int runs)
{
    std::vector<long long> times;
    long long bytes = 0;
    for (int i = 0; i < runs; i++) {
        for (const step &s : c.setup) {
            begin(server, s);
            run(server, s);
            server.drain();
            server.root.drain_tap();
        }
        trace.reset();
        begin(server, c.measured);
        const long long start = thread_cpu_ns();
        run(server, c.measured);
        times.push_back(thread_cpu_ns() - start);
        bytes = std::max(bytes, trace.size());
        server.drain();
        server.root.drain_tap();
    }
    std::sort(times.begin(), times.end());
    return {c.name, times[times.size() / 2], times.back(), bytes};
}

std::string field_value(std::string name)
{
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
}

}  // namespace

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const tap_mode mode = argc > 2 && std::strcmp(argv[2], "tap") == 0 ? tap_mode::on : tap_mode::off;
    // At the log level the server runs with on the terminal.
    bench_server server(4, mode);
    const trace_file trace;
    result worst_cpu{"", 0, 0, 0};
    result worst_trace{"", 0, 0, 0};
    result worst_request{"", 0, 0, 0};
    for (const worst_case &c : cases()) {
        const result r = measure(server, trace, c, runs);
        trace.report("case=" + field_value(r.name) + " cpu_us=" + std::to_string(r.median_ns / 1000) +
                     " max_cpu_us=" + std::to_string(r.max_ns / 1000) +
                     " trace_bytes=" + std::to_string(r.trace_bytes) + "\n");
        if (r.median_ns > worst_cpu.median_ns)
            worst_cpu = r;
        if (r.trace_bytes > worst_trace.trace_bytes)
            worst_trace = r;
        if (c.measured.kind == action::request && r.median_ns > worst_request.median_ns)
            worst_request = r;
    }
    trace.report("worst_cpu_us=" + std::to_string(worst_cpu.median_ns / 1000) +
                 " worst_cpu_case=" + field_value(worst_cpu.name) +
                 " worst_trace_bytes=" + std::to_string(worst_trace.trace_bytes) +
                 " worst_trace_case=" + field_value(worst_trace.name) +
                 " worst_request_cpu_us=" + std::to_string(worst_request.median_ns / 1000) +
                 " worst_request_case=" + field_value(worst_request.name) + "\n");
    return 0;
}
