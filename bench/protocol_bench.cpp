// SPDX-License-Identifier: GPL-2.0-only
// The protocol path in-process: requests per second from one client for a
// command that draws nothing and for full "T" pages, and packets per second
// out to one client.
//
//   protocol_bench [benchmark options]   the benchmarks
//   protocol_bench --requests=N CMD [tap]
//                       N requests of CMD ("S", or "T": the full page with
//                       the volume popup) carried out in measured_requests()
//                       (bench/callgrind.sh counts them), eight sent at a
//                       time; with "tap", with the protocol tap on and a
//                       reader taking its records
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "bench_main.h"
#include "bench_pages.h"
#include "bench_root.h"
#include "core/protocol.h"
#include "core/uisvr.h"
#include "platform/test_hooks.h"

namespace {

struct Server : bench_server {
    explicit Server(tap_mode mode = tap_mode::off) : bench_server(0, mode) {}
    ~Server()
    {
        close(client);
        app_reset();
    }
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
        // Takes 65 turns for 64 packets, one to spare.
        for (int i = 0; i <= batch; ++i)
            app_run_once(0);
        // Emptying the socket each round keeps its buffer from filling up. Each packet is 6 bytes
        // (type, four length digits, one key), 384 a round; MSG_DONTWAIT makes recv fail once
        // nothing is left, which ends the loop.
        while (recv(s.client, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
        }
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PacketsOut);

// What bench/callgrind.sh counts the instructions of: count requests already
// sent, one a round of the loop.
__attribute__((noinline)) void measured_requests(int count)
{
    for (int i = 0; i < count; ++i)
        app_run_once(0);
}

int run_requests(int n, char cmd, tap_mode mode)
{
    Server s(mode);
    const bench::quiet_output quiet;
    const bool page = cmd == 'T';
    if (page)
        s.send('B', bench::volume_popup);
    // A datagram socket queues ten records unless the system is told
    // otherwise (net.unix.max_dgram_qlen): the reader takes them between
    // batches of eight, so that none is dropped.
    const int batch = 8;
    std::string bytes;
    for (int i = 0; i < batch; ++i)
        bytes += page ? bench::frame('T', bench::full_page) : bench::frame('S', "DTMF");
    for (int done = 0; done < n; done += batch) {
        if (write(s.client, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            return 1;
        measured_requests(batch);
        s.settle();
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if ((argc == 3 || argc == 4) && std::strncmp(argv[1], "--requests=", 11) == 0)
        return run_requests(std::atoi(argv[1] + 11), argv[2][0],
                            argc == 4 && std::strcmp(argv[3], "tap") == 0 ? tap_mode::on : tap_mode::off);
    return bench::run_benchmarks(argc, argv);
}
