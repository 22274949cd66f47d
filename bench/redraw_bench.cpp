// SPDX-License-Identifier: GPL-2.0-only
// The cost of a full redraw: uisvr_update_screen of a page with the title bar
// (its extension number read from the settings), eight display lines, one
// notification line and the volume popup, on the display of an emulated
// terminal in this process.
//
//   redraw_bench [benchmark options]   the benchmarks
//   redraw_bench --redraws=N           one redraw with its device calls
//                                      counted, then N more in
//                                      measured_redraws()
//                                      (bench/callgrind.sh counts them)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_main.h"
#include "bench_pages.h"
#include "bench_root.h"
#include "display/markup.h"
#include "display/vk_window.h"
#include "platform/device.h"

namespace {

// The display started as the server starts it, and one connection in focus
// showing the page with the volume popup on. Built once per process: the
// fixed windows and /dev/glcd live as long as the process does.
struct Display {
    bench_root terminal;
    uiconn_rec conn{};
    uisvr_rec server{};

    Display()
    {
        vk_windows_init();
        conn.text.reset(new char[sizeof bench::full_page]);
        memcpy(conn.text.get(), bench::full_page, sizeof bench::full_page);
        conn.mode = MODE_TEXT;
        server.focus = &conn;
        show_vol_state = 3;
    }
};

Display &display()
{
    static Display d;
    return d;
}

void BM_FullRedraw(benchmark::State &state)
{
    Display &d = display();
    const bench::quiet_output quiet;
    for (auto _ : state)
        uisvr_update_screen(&d.server);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FullRedraw);

// The frame transfer alone: the three driver requests and the 61,440-byte write.
void BM_SyncFb(benchmark::State &state)
{
    display();
    for (auto _ : state)
        sync_fb();
    state.SetBytesProcessed(state.iterations() * FRAME_BYTES);
}
BENCHMARK(BM_SyncFb);

// What bench/callgrind.sh counts the instructions of.
__attribute__((noinline)) void measured_redraws(uisvr_rec *server, int n)
{
    for (int i = 0; i < n; ++i)
        uisvr_update_screen(server);
}

int run_redraws(int n)
{
    Display &d = display();
    {
        const bench::quiet_output quiet;
        {
            const bench::device_call_count count;
            uisvr_update_screen(&d.server);
        }
        measured_redraws(&d.server, n);
    }
    bench::print_device_calls("redraw");
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strncmp(argv[1], "--redraws=", 10) == 0)
        return run_redraws(atoi(argv[1] + 10));
    return bench::run_benchmarks(argc, argv);
}
