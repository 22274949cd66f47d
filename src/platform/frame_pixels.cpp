// SPDX-License-Identifier: GPL-2.0-only
// The frame converted into a framebuffer's pixels, a table look-up per
// channel and one store per pixel.
#include "platform/frame_pixels.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/drivers.h"

namespace {

bool channel_usable(const pixel_channel &c, int bytes)
{
    return c.length >= 1 && c.length <= 8 && c.offset >= 0 && c.offset + c.length <= bytes * 8;
}

std::array<uint32_t, 64> channel_table(const pixel_channel &c)
{
    std::array<uint32_t, 64> table{};
    for (uint32_t v = 0; v < table.size(); ++v) {
        const uint32_t wide = (v << 2) | (v >> 4);
        table[v] = (wide >> (8 - c.length)) << c.offset;
    }
    return table;
}

// The covered part on one axis: the frame's first index on it and the span.
void cover(int size, int frame_size, int origin, int &first, int &span)
{
    first = std::max(origin, 0);
    span = std::min(origin + frame_size, size) - first;
    span = std::max(span, 0);
}

template <int Bytes>
void convert_rows(const unsigned char *frame, const frame_target &t)
{
    const frame_position &p = t.at;
    for (int row = 0; row < p.height; ++row) {
        const int y = p.top + row;
        const unsigned char *src = frame + ((y - p.y) * GLCD_WIDTH + (p.left - p.x)) * GLCD_PIXEL_BYTES;
        unsigned char *dst =
            t.pixels + static_cast<size_t>(y) * t.pitch + static_cast<size_t>(p.left) * Bytes;
        for (int col = 0; col < p.width; ++col, src += GLCD_PIXEL_BYTES, dst += Bytes) {
            const uint32_t v = t.red[src[0] & 63] | t.green[src[1] & 63] | t.blue[src[2] & 63];
            if constexpr (Bytes == 4) {
                memcpy(dst, &v, 4);
            } else if constexpr (Bytes == 2) {
                const auto half = static_cast<uint16_t>(v);
                memcpy(dst, &half, 2);
            } else {
                dst[0] = static_cast<unsigned char>(v);
                dst[1] = static_cast<unsigned char>(v >> 8);
                dst[2] = static_cast<unsigned char>(v >> 16);
            }
        }
    }
}

bool same_layout(const pixel_layout &a, const pixel_layout &b)
{
    auto same = [](const pixel_channel &x, const pixel_channel &y) {
        return x.offset == y.offset && x.length == y.length;
    };
    return a.bytes == b.bytes && same(a.red, b.red) && same(a.green, b.green) && same(a.blue, b.blue);
}

struct named_layout {
    const char *name;
    pixel_layout layout;
};
constexpr named_layout named_layouts[] = {
    {"XRGB8888", PIXEL_XRGB8888},
    {"XBGR8888", {4, {0, 8}, {8, 8}, {16, 8}}},
    {"RGB888", {3, {16, 8}, {8, 8}, {0, 8}}},
    {"BGR888", {3, {0, 8}, {8, 8}, {16, 8}}},
    {"RGB565", PIXEL_RGB565},
    {"BGR565", {2, {0, 5}, {5, 6}, {11, 5}}},
};

std::string channel_text(char name, const pixel_channel &c)
{
    return std::string(1, name) + std::to_string(c.length) + "@" + std::to_string(c.offset);
}

}  // namespace

bool pixel_layout_usable(const pixel_layout &layout)
{
    const int b = layout.bytes;
    return b >= 2 && b <= 4 && channel_usable(layout.red, b) && channel_usable(layout.green, b) &&
           channel_usable(layout.blue, b);
}

std::string pixel_layout_name(const pixel_layout &layout)
{
    for (const named_layout &named : named_layouts)
        if (same_layout(named.layout, layout))
            return named.name;
    return std::to_string(layout.bytes * 8) + "-bit " + channel_text('r', layout.red) + " " +
           channel_text('g', layout.green) + " " + channel_text('b', layout.blue);
}

frame_position frame_position_in(int width, int height, frame_place place)
{
    frame_position p{};
    if (place == frame_place::centre) {
        p.x = (width - GLCD_WIDTH) / 2;
        p.y = (height - GLCD_HEIGHT) / 2;
    }
    cover(width, GLCD_WIDTH, p.x, p.left, p.width);
    cover(height, GLCD_HEIGHT, p.y, p.top, p.height);
    return p;
}

std::string frame_position_text(const frame_position &p, frame_place place)
{
    std::string text = "the frame at " + std::to_string(p.x) + "," + std::to_string(p.y) +
                       (place == frame_place::centre ? " (centred)" : " (top left)");
    if (p.width < GLCD_WIDTH || p.height < GLCD_HEIGHT)
        text += ", cut to " + std::to_string(p.width) + "x" + std::to_string(p.height);
    return text;
}

frame_target frame_target_for(unsigned char *pixels, size_t pitch, int width, int height,
                              const pixel_layout &layout, frame_place place)
{
    return {pixels,
            pitch,
            layout.bytes,
            frame_position_in(width, height, place),
            channel_table(layout.red),
            channel_table(layout.green),
            channel_table(layout.blue)};
}

void frame_convert(const unsigned char *frame, const frame_target &target)
{
    switch (target.bytes) {
    case 4:
        convert_rows<4>(frame, target);
        break;
    case 3:
        convert_rows<3>(frame, target);
        break;
    case 2:
        convert_rows<2>(frame, target);
        break;
    default:
        break;
    }
}
