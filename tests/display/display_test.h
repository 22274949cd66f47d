// SPDX-License-Identifier: GPL-2.0-only
// Helpers of the display tests: reading shadow_fb in window coordinates,
// a background picture in root, and finding what a drawing changed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <ostream>

#include <gtest/gtest.h>

#include "display/markup.h"

namespace display_test {

struct rgb {
    uint8_t r, g, b;
    bool operator==(const rgb &) const = default;
};
inline std::ostream &operator<<(std::ostream &os, const rgb &c)
{
    return os << "{" << int(c.r) << "," << int(c.g) << "," << int(c.b) << "}";
}

constexpr rgb BLACK{0, 0, 0};
constexpr rgb WHITE{63, 63, 63};
constexpr rgb SENTINEL{1, 2, 3};  // what no drawing here writes

// The title bar's extension number, as the emulated terminal's settings hold
// it and the pictures in tests/golden/ show it.
constexpr char kExtension[] = "2000";

// The framebuffer bytes of a colour.
inline rgb fb_colour(colour c)
{
    return {uint8_t((c >> 18) & 0x3F), uint8_t((c >> 10) & 0x3F), uint8_t((c >> 2) & 0x3F)};
}

// Pixel at column x, row y counted upward from the bottom row.
inline rgb fb_at(int x, int y)
{
    const unsigned char *p = shadow_fb + ((127 - y) * SCREEN_WIDTH + x) * 3;
    return {p[0], p[1], p[2]};
}

struct pixel_check {
    int x, y;
    rgb want;
};
inline void expect_pixels(std::initializer_list<pixel_check> checks)
{
    for (const pixel_check &c : checks)
        EXPECT_EQ(fb_at(c.x, c.y), c.want) << "column " << c.x << ", row " << c.y;
}

inline void fb_fill(rgb c)
{
    for (int k = 0; k < FRAME_BYTES; k += 3) {
        shadow_fb[k] = c.r;
        shadow_fb[k + 1] = c.g;
        shadow_fb[k + 2] = c.b;
    }
}

// The smallest rectangle holding every pixel of colour c on rows from_row
// and up, in window coordinates; empty (x0 > x1) when there is none.
struct box {
    int x0 = SCREEN_WIDTH, x1 = -1, y0 = SCREEN_HEIGHT, y1 = -1;
    bool operator==(const box &) const = default;
};
inline std::ostream &operator<<(std::ostream &os, const box &b)
{
    return os << "cols " << b.x0 << ".." << b.x1 << " rows " << b.y0 << ".." << b.y1;
}
inline box bounds_of(rgb c, int from_row = 0)
{
    box b;
    for (int y = from_row; y < SCREEN_HEIGHT; ++y)
        for (int x = 0; x < SCREEN_WIDTH; ++x)
            if (fb_at(x, y) == c) {
                b.x0 = std::min(b.x0, x);
                b.x1 = std::max(b.x1, x);
                b.y0 = std::min(b.y0, y);
                b.y1 = std::max(b.y1, y);
            }
    return b;
}

inline int count_of(rgb c)
{
    int n = 0;
    for (int y = 0; y < SCREEN_HEIGHT; ++y)
        for (int x = 0; x < SCREEN_WIDTH; ++x)
            n += fb_at(x, y) == c;
    return n;
}

// A picture colour that differs at every screen position and is never black
// or white: its 6-bit channels are 32 + the high bits, then the low six bits
// of column and row.
inline colour picture_at(int col, int fb_row)
{
    const colour high = 32u + static_cast<colour>((col >> 6) + 4 * (fb_row >> 6));
    return (high << 18) | (static_cast<colour>(col & 0x3F) << 10) | (static_cast<colour>(fb_row & 0x3F) << 2);
}

// The picture's framebuffer bytes at column x, row y (window coordinates).
inline rgb picture(int x, int y) { return fb_colour(picture_at(x, 127 - y)); }

// root as start-up makes it, holding picture_at() or all -1 before a picture.
class DisplayTest : public ::testing::Test {
protected:
    void make_root(bool with_picture = true)
    {
        root =
            create_window(0, 0, SCREEN_WIDTH, SCREEN_HEIGHT, COLOUR_NONE, COLOUR_NONE, nullptr, "root", 0, 0);
        ASSERT_NE(root, nullptr);
        if (with_picture)
            for (int r = 0; r < SCREEN_HEIGHT; ++r)
                for (int c = 0; c < SCREEN_WIDTH; ++c)
                    root->pixels[r * SCREEN_WIDTH + c] = picture_at(c, r);
    }
    void TearDown() override
    {
        destroy_window(root);
        root = nullptr;
    }
};

// A line of the given font and text.
inline line_rec make_line(const font_desc *font, const char *text, int no_centre = 0, int style = 0)
{
    line_rec line{};
    line.len = static_cast<int>(strlen(text));
    line.no_centre = no_centre;
    line.style = style;
    line.font = font;
    strncpy(line.chars, text, LINE_CHARS);
    return line;
}

}  // namespace display_test
