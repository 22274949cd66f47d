// SPDX-License-Identifier: GPL-2.0-only
// The cost of a frame push on a mainline panel: the four driver calls of
// sync_fb (area, start line, mode, the 61,440-byte write) taken by the
// panel and the frame converted into a framebuffer in memory, as the DRM
// and fbdev backends do beside their one ioctl (DRM: DIRTYFB after it;
// fbdev: FBIOGET_VSCREENINFO before it, the device still there). Three
// screens: a 160 x 128 panel in XRGB8888 and in RGB565 (the SPI panels' own
// format), and a 1280 x 800 screen with the frame centred.
//
//   frame_push_bench [benchmark options]   the benchmarks
//   frame_push_bench --frames=N SCREEN     N pushes in measured_pushes() on
//                                          SCREEN (xrgb, rgb565 or large),
//                                          for bench/callgrind.sh
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_main.h"
#include "bench_root.h"
#include "platform/device_ops.h"
#include "platform/drivers.h"
#include "platform/frame_pixels.h"

namespace {

struct Screen {
    const char *name;
    int width, height;
    pixel_layout layout;
    frame_place place;
};
constexpr Screen screens[] = {
    {"xrgb", 160, 128, PIXEL_XRGB8888, frame_place::top_left},
    {"rgb565", 160, 128, PIXEL_RGB565, frame_place::top_left},
    {"large", 1280, 800, PIXEL_XRGB8888, frame_place::centre},
};

constexpr int kFd = 1000;  // only passed along
std::vector<unsigned char> memory;
frame_target target;
unsigned char frame[GLCD_FRAME_BYTES];

int show(const unsigned char *f)
{
    frame_convert(f, target);
    return 0;
}
int power(bool) { return 0; }
void close_screen() {}

// The panel on a screen in memory, and a frame of every colour there is.
void start(const Screen &s)
{
    static bench_root root;
    platform::panel_ops.forget(kFd);
    const size_t pitch = static_cast<size_t>(s.width * s.layout.bytes);
    memory.assign(pitch * static_cast<size_t>(s.height), 0);
    target = frame_target_for(memory.data(), pitch, s.width, s.height, s.layout, s.place);
    for (int i = 0; i < GLCD_FRAME_BYTES; ++i)
        frame[i] = static_cast<unsigned char>((i * 7) & 63);
    platform::panel_start(kFd, {s.name, show, power, close_screen});
}

// What sync_fb sends.
void push()
{
    int32_t area[4] = {0, GLCD_WIDTH - 1, 0, GLCD_HEIGHT - 1};
    int32_t start_line = 0;
    const platform::dev_ops &ops = platform::panel_ops;
    ops.ioctl(kFd, GLCD_SET_AREA, area, sizeof area);
    ops.ioctl(kFd, GLCD_SET_START, &start_line, sizeof start_line);
    ops.ioctl_int(kFd, GLCD_SET_MODE, 1);
    ops.write(kFd, frame, sizeof frame);
}

void BM_FramePush(benchmark::State &state)
{
    const Screen &s = screens[state.range(0)];
    start(s);
    for (auto _ : state)
        push();
    state.SetLabel(s.name);
    state.SetBytesProcessed(state.iterations() * GLCD_FRAME_BYTES);
}
BENCHMARK(BM_FramePush)->DenseRange(0, 2);

// What bench/callgrind.sh counts the instructions of.
__attribute__((noinline)) void measured_pushes(int n)
{
    for (int i = 0; i < n; ++i)
        push();
}

int run_pushes(int n, const char *name)
{
    for (const Screen &s : screens) {
        if (std::strcmp(s.name, name) != 0)
            continue;
        start(s);
        measured_pushes(n);
        return 0;
    }
    std::fprintf(stderr, "frame_push_bench: no screen '%s' (xrgb, rgb565, large)\n", name);
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strncmp(argv[1], "--frames=", 9) == 0)
        return run_pushes(std::atoi(argv[1] + 9), argv[2]);
    return bench::run_benchmarks(argc, argv);
}
