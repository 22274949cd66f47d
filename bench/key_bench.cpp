// SPDX-License-Identifier: GPL-2.0-only
// The cost of one key, from the read of its scan code on dev/kbd to its "K"
// packet queued: backlight and display woken, decoded, dispatched (on a text
// page only reported; on a DTMF input screen also entered, echoed and
// redrawn; on a menu the select key's choice), in a server running in this
// process on an emulated terminal. A menu step ('u' or 'd', which no scan
// code gives) is measured from the dispatch on.
//
//   key_bench [benchmark options]   the benchmarks
//   key_bench --keys=N PAGE         one key on PAGE (text, input,
//                                   full-input or menu) with its device
//                                   calls counted, then N more in
//                                   measured_key() and, on the menu, N
//                                   steps in measured_menu_step()
//                                   (bench/callgrind.sh counts them)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_main.h"
#include "bench_pages.h"
#include "bench_root.h"
#include "core/uisvr.h"
#include "emu/terminal.h"
#include "keypad/dispatch.h"
#include "platform/device.h"

namespace {

// Built once per process: the display and the keypad live as long as the
// process does.
using Server = bench_server;

Server &server()
{
    static Server s;
    return s;
}

enum class page_kind { text, dtmf_input, full_input, menu };

constexpr char menu_page[] = "Settings\nRingtone\nVolume\nDisplay\nNetwork\nAbout\n";
constexpr uint8_t SCAN_SELECT = 0x11;

// The full input screen has the volume popup on, which stays on for what follows.
void show(page_kind kind)
{
    switch (kind) {
    case page_kind::text:
        server().send('T', bench::short_text_page);
        break;
    case page_kind::dtmf_input:
        server().send('i', bench::short_input_page);
        break;
    case page_kind::full_input:
        server().send('B', bench::volume_popup);
        server().send('i', bench::full_input_page);
        break;
    case page_kind::menu:
        server().send('M', menu_page);
        break;
    }
}

// What bench/callgrind.sh counts the instructions of: the keypad callback alone.
__attribute__((noinline)) void measured_key(uisvr_rec *record)
{
    uisvr_keypad_callback(record, APP_READABLE);
}

// What bench/callgrind.sh counts on the menu: one step down or up, redrawn
// and traced (the 'D' that ends its auto-repeat is not counted).
__attribute__((noinline)) void measured_menu_step(uisvr_rec *record, int i)
{
    uisvr_dispatch_key(record, i % 2 ? 'u' : 'd');
}

void one_key(Server &s, page_kind kind, int i)
{
    s.term.key(kind == page_kind::menu ? SCAN_SELECT : bench::scan_code(i));
    measured_key(s.record());
    s.settle();
    if (kind != page_kind::menu)
        return;
    measured_menu_step(s.record(), i);
    uisvr_dispatch_key(s.record(), 'D');
    s.settle();
}

void BM_Key(benchmark::State &state, page_kind kind)
{
    Server &s = server();
    const bench::quiet_output quiet;
    show(kind);
    int i = 0;
    for (auto _ : state)
        one_key(s, kind, i++);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_Key, TextPage, page_kind::text);
BENCHMARK_CAPTURE(BM_Key, DtmfInput, page_kind::dtmf_input);
BENCHMARK_CAPTURE(BM_Key, FullDtmfInput, page_kind::full_input);
BENCHMARK_CAPTURE(BM_Key, MenuSelectAndStep, page_kind::menu);

int run_keys(int n, page_kind kind)
{
    Server &s = server();
    {
        const bench::quiet_output quiet;
        show(kind);
        s.term.key(kind == page_kind::menu ? SCAN_SELECT : bench::SCAN_1);
        {
            const bench::device_call_count count;
            uisvr_keypad_callback(s.record(), APP_READABLE);
        }
        s.settle();
        for (int i = 1; i <= n; ++i)
            one_key(s, kind, i);
    }
    bench::print_device_calls("key");
    return 0;
}

page_kind page_named(const char *name)
{
    if (std::strcmp(name, "input") == 0)
        return page_kind::dtmf_input;
    if (std::strcmp(name, "full-input") == 0)
        return page_kind::full_input;
    if (std::strcmp(name, "menu") == 0)
        return page_kind::menu;
    return page_kind::text;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strncmp(argv[1], "--keys=", 7) == 0)
        return run_keys(std::atoi(argv[1] + 7), page_named(argv[2]));
    return bench::run_benchmarks(argc, argv);
}
