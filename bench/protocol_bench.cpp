// SPDX-License-Identifier: GPL-2.0-only
// The protocol path in-process: requests per second from one client for a
// command that draws nothing and for full "T" pages, and packets per second
// out to one client.
#include <benchmark/benchmark.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "bench_main.h"
#include "bench_pages.h"
#include "core/protocol.h"
#include "core/uisvr.h"
#include "emu/terminal.h"
#include "platform/test_hooks.h"

namespace {

struct Server {
    emu::Terminal term;
    int client = -1;

    Server()
    {
        std::vector<std::string> args{"uisvr", "--root", term.root(), "--virtual-time", "--log-level", "0"};
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        app_init(static_cast<int>(argv.size()), argv.data(), 0, "uisvr");
        uisvr_init();
        client = uiclient::connect_unix(term.path("tmp/uisvr.0"));
        while (app_run_once(0) > 0) {
        }
    }
    ~Server()
    {
        close(client);
        app_reset();
    }
    uisvr_rec *record() { return static_cast<uisvr_rec *>(app_context_of(uisvr_listen_callback)); }
};

// The requests go to the server whole, or the benchmark stops with an error:
// a short write would measure fewer requests than it counts.
bool send_requests(benchmark::State &state, int client, const std::string &bytes)
{
    if (write(client, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()))
        return true;
    state.SkipWithError("write to the server's socket failed");
    return false;
}

void BM_NonDrawingRequests(benchmark::State &state)
{
    Server s;
    const int batch = 64;
    std::string bytes;
    for (int i = 0; i < batch; ++i)
        bytes += "S0004DTMF";
    for (auto _ : state) {
        if (!send_requests(state, s.client, bytes))
            break;
        for (int i = 0; i < batch; ++i)
            app_run_once(0);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_NonDrawingRequests);

void BM_TextPages(benchmark::State &state)
{
    Server s;
    const bench::quiet_output quiet;
    const std::string popup = bench::frame('B', bench::volume_popup);
    if (!send_requests(state, s.client, popup))
        return;
    app_run_once(0);
    const int batch = 16;
    std::string bytes;
    for (int i = 0; i < batch; ++i)
        bytes += bench::frame('T', bench::full_page);
    for (auto _ : state) {
        if (!send_requests(state, s.client, bytes))
            break;
        for (int i = 0; i < batch; ++i)
            app_run_once(0);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
// Real time: the emulated display takes each frame in its own thread.
BENCHMARK(BM_TextPages)->UseRealTime();

void BM_PacketsOut(benchmark::State &state)
{
    Server s;
    uiconn_rec *conn = s.record()->focus;
    const int batch = 64;
    std::vector<char> sink(1 << 16);
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i)
            uiconn_send_packet(conn, PACKET_KEY, "5");
        for (int i = 0; i <= batch; ++i)
            app_run_once(0);
        while (recv(s.client, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PacketsOut);

}  // namespace

BENCHMARK_MAIN();
