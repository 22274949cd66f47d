// The cost of one key, from the read of its scan code on dev/kbd to its "K"
// packet queued: backlight and display woken, decoded, dispatched (on a text
// page only reported; on a DTMF input screen also entered, echoed and
// redrawn), in a server running in this process on an emulated terminal.
//
//   key_bench [benchmark options]   the benchmarks
//   key_bench --keys=N text|input   one key on that page with its device
//                                   calls counted, then N more in
//                                   measured_key() (callgrind-key.sh)
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/uisvr.h"
#include "emu/terminal.h"
#include "keypad/dispatch.h"
#include "platform/device.h"

namespace {

constexpr uint8_t SCAN_1 = 0x53;
constexpr uint8_t SCAN_DELETE = 0x12;

// One request from the client, framed.
std::string frame(char cmd, const std::string &payload)
{
    char header[6];
    std::snprintf(header, sizeof header, "%c%04zu", cmd, payload.size());
    return header + payload;
}

// The server as uisvr_init builds it, with one client. Built once per
// process: the display and the keypad live as long as the process does.
struct Server {
    emu::Terminal term{[] {
        emu::TerminalOptions options;
        options.record_requests = false;
        return options;
    }()};
    std::vector<std::string> args{"uisvr", "--root", term.root(), "--virtual-time", "--log-level", "0"};
    std::vector<char *> argv;
    int client = -1;
    std::vector<char> sink = std::vector<char>(1 << 16);

    Server()
    {
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        app_init(static_cast<int>(args.size()), argv.data(), 0, "uisvr");
        uisvr_init();
        client = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        term.path("tmp/uisvr.0").copy(addr.sun_path, sizeof addr.sun_path - 1);
        connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        settle();
    }
    uisvr_rec *record() { return static_cast<uisvr_rec *>(app_context_of(uisvr_listen_callback)); }
    void send(char cmd, const std::string &payload)
    {
        std::string bytes = frame(cmd, payload);
        [[maybe_unused]] ssize_t n = write(client, bytes.data(), bytes.size());
        settle();
    }
    // Runs the loop until nothing is ready, and throws away what the client got.
    void settle()
    {
        while (app_run_once(0) > 0) {
        }
        while (recv(client, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
        }
    }
};

Server &server()
{
    static Server s;
    return s;
}

// The key's trace lines go to /dev/null while it runs.
struct quiet_output {
    int saved_out = dup(1);
    int saved_err = dup(2);
    quiet_output()
    {
        std::fflush(nullptr);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        close(null);
    }
    ~quiet_output()
    {
        std::fflush(nullptr);
        dup2(saved_out, 1);
        dup2(saved_err, 2);
        close(saved_out);
        close(saved_err);
    }
};

enum class page_kind { text, dtmf_input };

void show(page_kind kind)
{
    if (kind == page_kind::text)
        server().send('T', "disp\n<MHello\n");
    else
        server().send('i', "disp\n<MNumber\n<i2\n");
}

// On the input screen a digit and a delete alternate, so the entry stays short.
uint8_t scan_code(int i) { return i % 2 ? SCAN_DELETE : SCAN_1; }

// What callgrind-key.sh counts the instructions of: the keypad callback alone.
__attribute__((noinline)) void measured_key(uisvr_rec *record)
{
    uisvr_keypad_callback(record, APP_READABLE);
}

void one_key(Server &s, int i)
{
    s.term.key(scan_code(i));
    measured_key(s.record());
    s.settle();
}

void BM_Key(benchmark::State &state, page_kind kind)
{
    Server &s = server();
    const quiet_output quiet;
    show(kind);
    int i = 0;
    for (auto _ : state)
        one_key(s, i++);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_Key, TextPage, page_kind::text);
BENCHMARK_CAPTURE(BM_Key, DtmfInput, page_kind::dtmf_input);

std::map<std::string, int> device_calls;

void count_device_call(const dev_trace_event *event) { ++device_calls[event->call]; }

int run_keys(int n, page_kind kind)
{
    Server &s = server();
    {
        const quiet_output quiet;
        show(kind);
        s.term.key(SCAN_1);
        dev_set_trace(count_device_call);
        measured_key(s.record());
        dev_set_trace(nullptr);
        s.settle();
        for (int i = 1; i <= n; ++i)
            one_key(s, i);
    }
    std::printf("device calls of one key:");
    for (const auto &[call, count] : device_calls)
        std::printf(" %s %d", call.c_str(), count);
    std::printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strncmp(argv[1], "--keys=", 7) == 0)
        return run_keys(std::atoi(argv[1] + 7),
                        std::strcmp(argv[2], "input") == 0 ? page_kind::dtmf_input : page_kind::text);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
