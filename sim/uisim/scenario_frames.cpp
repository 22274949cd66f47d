// SPDX-License-Identifier: GPL-2.0-only
// Frames compared for the scenarios: the masked areas that are left out, the
// report of the pixels that differ and the picture that marks them.
#include <algorithm>
#include <cstdio>
#include <sstream>

#include "uisim/scenario_runner.h"

namespace uisim::scenario {

namespace {

constexpr int kWidth = 160;
constexpr int kHeight = 128;

bool masked(const std::vector<Area> &masks, int x, int y)
{
    return std::any_of(masks.begin(), masks.end(),
                       [&](const Area &a) { return x >= a.x && x < a.x + a.w && y >= a.y && y < a.y + a.h; });
}

bool same_pixel(const emu::Frame &a, const emu::Frame &b, size_t p)
{
    return std::equal(&a[p * 3], &a[p * 3 + 3], &b[p * 3]);
}

std::string color_text(const emu::Frame &frame, size_t pixel)
{
    char text[16];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", frame[pixel * 3] << 2 | frame[pixel * 3] >> 4,
                  frame[pixel * 3 + 1] << 2 | frame[pixel * 3 + 1] >> 4,
                  frame[pixel * 3 + 2] << 2 | frame[pixel * 3 + 2] >> 4);
    return text;
}

}  // namespace

// "X,Y,W,H" inside the 160 x 128 frame, W and H at least 1.
std::optional<Area> parse_area(const std::string &word)
{
    Area a{};
    char end = 0;
    if (std::sscanf(word.c_str(), "%d,%d,%d,%d%c", &a.x, &a.y, &a.w, &a.h, &end) != 4)
        return std::nullopt;
    if (a.x < 0 || a.y < 0 || a.w < 1 || a.h < 1 || a.x + a.w > kWidth || a.y + a.h > kHeight)
        return std::nullopt;
    return a;
}

FrameDifference compare_frames(const emu::Frame &expected, const emu::Frame &seen,
                               const std::vector<Area> &masks)
{
    FrameDifference d;
    for (size_t p = 0; p < expected.size() / 3; ++p) {
        int x = static_cast<int>(p) % kWidth, y = static_cast<int>(p) / kWidth;
        if (same_pixel(expected, seen, p) || masked(masks, x, y))
            continue;
        if (d.count++ == 0)
            d.first = p;
        d.x0 = std::min(d.x0, x), d.x1 = std::max(d.x1, x), d.y0 = std::min(d.y0, y),
        d.y1 = std::max(d.y1, y);
    }
    return d;
}

// "1234 pixels differ, in x 10..80, y 20..40; first at (10, 20): expected #ffffff, seen #000000".
std::string difference_text(const FrameDifference &d, const emu::Frame &expected, const emu::Frame &seen)
{
    std::ostringstream text;
    text << d.count << " pixels differ, in x " << d.x0 << ".." << d.x1 << ", y " << d.y0 << ".." << d.y1
         << "; first at (" << d.first % kWidth << ", " << d.first / kWidth << "): expected "
         << color_text(expected, d.first) << ", seen " << color_text(seen, d.first);
    return text.str();
}

// The frame seen at a third of its brightness, the pixels that differ in
// full red and the masked areas tinted blue.
emu::Frame difference_picture(const emu::Frame &expected, const emu::Frame &seen,
                              const std::vector<Area> &masks)
{
    emu::Frame picture{};
    for (size_t p = 0; p < seen.size() / 3; ++p) {
        uint8_t *out = &picture[p * 3];
        const uint8_t *in = &seen[p * 3];
        if (masked(masks, static_cast<int>(p) % kWidth, static_cast<int>(p) / kWidth)) {
            out[0] = in[0] / 4, out[1] = in[1] / 4,
            out[2] = static_cast<uint8_t>(std::min(63, in[2] / 4 + 24));
        } else if (!same_pixel(expected, seen, p)) {
            out[0] = 63;
        } else {
            for (int c = 0; c < 3; ++c)
                out[c] = in[c] / 3;
        }
    }
    return picture;
}

}  // namespace uisim::scenario
