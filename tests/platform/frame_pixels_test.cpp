// SPDX-License-Identifier: GPL-2.0-only
// The frame in a mainline framebuffer's pixels: each format's values, where
// the frame lies on a larger or smaller screen, and that nothing outside the
// part it covers is written; the pixel layouts fbdev may report.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/device_ops.h"
#include "platform/drivers.h"
#include "platform/frame_pixels.h"

namespace {

// A frame whose pixel (x, y) is rgb, every other pixel black.
struct Frame {
    // One row after another, three bytes a pixel. The zero fill matters: a test sets only the
    // pixels it cares about and counts on the rest being black.
    std::vector<unsigned char> bytes = std::vector<unsigned char>(GLCD_FRAME_BYTES, 0);
    void set(int x, int y, unsigned char r, unsigned char g, unsigned char b)
    {
        // With 160 pixels a row and three bytes a pixel, (5, 7) starts at byte (7 * 160 + 5) * 3 =
        // 3375. Nothing checks the range, so x and y must lie inside the frame.
        unsigned char *p = bytes.data() + (y * GLCD_WIDTH + x) * GLCD_PIXEL_BYTES;
        p[0] = r;
        p[1] = g;
        p[2] = b;
    }
};

// The pixel value at (x, y) of a target in memory, read in the CPU's order.
uint32_t pixel_at(const frame_target &t, int x, int y)
{
    // Zeroed first because a 2- or 3-byte pixel fills only part of v; on a little-endian CPU those
    // are the low bytes, so the value compares directly with a constant. Copying bytes also spares
    // a 3-byte pixel any alignment rule.
    uint32_t v = 0;
    std::memcpy(&v, t.pixels + static_cast<size_t>(y) * t.pitch + static_cast<size_t>(x) * t.bytes,
                static_cast<size_t>(t.bytes));
    return v;
}

TEST(FramePixels, EachFormatGetsTheScreenshotsEightBitChannels)
{
    // Each pair is a channel's lowest bit and its length, in the order red, green, blue. Blue sits
    // at bit 16 here, so full blue reads as 0xFF0000.
    constexpr pixel_layout bgr888{3, {0, 8}, {8, 8}, {16, 8}};
    struct Case {
        const char *name;
        pixel_layout layout;
        unsigned char r, g, b;
        // The whole pixel value. Eight bits come from six by repeating the top two below: 0x19
        // gives 0x64 | 0x01 = 0x65. A 5-bit channel loses the lowest bit instead, so 0x19 (25)
        // becomes 12 and a red of 1 becomes 0, while 6-bit green keeps its 16.
        uint32_t expected;
    } cases[] = {
        // 6-bit 63 is 8-bit 255; 0x19, 0x10, 0x08 (the colour 0x654321) are 0x65, 0x41, 0x20.
        {"XRGB8888 white", PIXEL_XRGB8888, 63, 63, 63, 0x00FFFFFF},
        {"XRGB8888 red", PIXEL_XRGB8888, 63, 0, 0, 0x00FF0000},
        {"XRGB8888 0x654321", PIXEL_XRGB8888, 0x19, 0x10, 0x08, 0x00654120},
        {"RGB565 white", PIXEL_RGB565, 63, 63, 63, 0xFFFF},
        {"RGB565 green", PIXEL_RGB565, 0, 63, 0, 0x07E0},
        {"RGB565 0x654321", PIXEL_RGB565, 0x19, 0x10, 0x08, (12u << 11) | (16u << 5) | 4u},
        {"RGB565 odd red", PIXEL_RGB565, 1, 0, 0, 0x0000},
        {"BGR888 blue", bgr888, 0, 0, 63, 0xFF0000},
        // Only the six low bits of a frame byte are its channel.
        {"XRGB8888 high bits", PIXEL_XRGB8888, 0xC0 | 0x19, 0x40, 0x80, 0x00650000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Frame frame;
        frame.set(5, 7, c.r, c.g, c.b);
        // Room for four bytes a pixel, so every layout in the table fits. The fill is not zero, so
        // a black pixel read back later was really written.
        std::vector<unsigned char> memory(GLCD_WIDTH * GLCD_HEIGHT * 4, 0xAB);
        // The screen is as large as the frame and has no padding, so frame and screen coordinates
        // are the same.
        frame_target t = frame_target_for(memory.data(), GLCD_WIDTH * static_cast<size_t>(c.layout.bytes),
                                          GLCD_WIDTH, GLCD_HEIGHT, c.layout, frame_place::top_left);
        frame_convert(frame.bytes.data(), t);
        EXPECT_EQ(pixel_at(t, 5, 7), c.expected);
        // The neighbour was left black: this fails if the pixel before it spills over or if black
        // pixels are skipped.
        EXPECT_EQ(pixel_at(t, 6, 7), 0u);
    }
}

TEST(FramePixels, TheFrameLiesTopLeftOrCentredAndIsCutOnASmallerScreen)
{
    struct Case {
        int width, height;
        frame_place place;
        // In order: x and y, where the frame's own corner falls, negative when it lies off the
        // screen; then left, top, width and height of the part that shows, in screen coordinates.
        // On 128x64 the centred corner is (128 - 160) / 2 = -16 and (64 - 128) / 2 = -32, yet the
        // visible part starts at 0,0. On 161x129 the odd pixel left over rounds down to 0.
        frame_position expected;
        const char *text;
    } cases[] = {
        {160, 128, frame_place::centre, {0, 0, 0, 0, 160, 128}, "the frame at 0,0 (centred)"},
        {1024, 768, frame_place::top_left, {0, 0, 0, 0, 160, 128}, "the frame at 0,0 (top left)"},
        {1024, 768, frame_place::centre, {432, 320, 432, 320, 160, 128}, "the frame at 432,320 (centred)"},
        {161, 129, frame_place::centre, {0, 0, 0, 0, 160, 128}, "the frame at 0,0 (centred)"},
        {128,
         64,
         frame_place::centre,
         {-16, -32, 0, 0, 128, 64},
         "the frame at -16,-32 (centred), cut to 128x64"},
        {100,
         200,
         frame_place::top_left,
         {0, 0, 0, 0, 100, 128},
         "the frame at 0,0 (top left), cut to 100x128"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const frame_position p = frame_position_in(c.width, c.height, c.place);
        const frame_position &e = c.expected;
        EXPECT_EQ(std::vector<int>({p.x, p.y, p.left, p.top, p.width, p.height}),
                  std::vector<int>({e.x, e.y, e.left, e.top, e.width, e.height}));
        EXPECT_EQ(frame_position_text(p, c.place), c.text);
    }
}

// The frame's pixels land where the position says (its corners, and the
// pixel that lands at the top left of a screen that cuts it are black, the
// rest white), and every byte it does not cover (the rest of the screen, each
// row's padding past the width) keeps what it had.
TEST(FramePixels, NothingOutsideTheCoveredPartIsWritten)
{
    struct Case {
        int width, height;
        frame_place place;
        pixel_layout layout;
    } cases[] = {
        {200, 150, frame_place::centre, PIXEL_XRGB8888},
        {200, 150, frame_place::top_left, PIXEL_RGB565},
        {100, 60, frame_place::centre, PIXEL_XRGB8888},
        {100, 60, frame_place::top_left, {3, {16, 8}, {8, 8}, {0, 8}}},
    };
    // In frame coordinates. Centring on 100x60 puts the frame's corner at -30,-34, so its pixel
    // (30, 34) is the one that lands at the screen's 0,0.
    const int black[][2] = {{0, 0}, {159, 0}, {0, 127}, {159, 127}, {30, 34}};
    auto is_black = [&](int x, int y) {
        for (const auto &b : black)
            if (b[0] == x && b[1] == y)
                return true;
        return false;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " +
                     pixel_layout_name(c.layout));
        Frame frame;
        for (int y = 0; y < GLCD_HEIGHT; ++y)
            for (int x = 0; x < GLCD_WIDTH; ++x)
                if (!is_black(x, y))
                    frame.set(x, y, 63, 63, 63);
        // Twelve bytes of padding end each row, so a conversion that took the pitch for width
        // times pixel size would land in the wrong place.
        const size_t pitch = static_cast<size_t>(c.width * c.layout.bytes + 12);
        std::vector<unsigned char> memory(pitch * static_cast<size_t>(c.height), 0xAB);
        frame_target t = frame_target_for(memory.data(), pitch, c.width, c.height, c.layout, c.place);
        frame_convert(frame.bytes.data(), t);

        const frame_position &p = t.at;
        for (int y = 0; y < c.height; ++y) {
            // Goes byte by byte, padding included, so that a stray write of a single byte shows.
            for (size_t byte = 0; byte < pitch; ++byte) {
                const int x = static_cast<int>(byte) / c.layout.bytes;
                const bool covered = y >= p.top && y < p.top + p.height && x >= p.left &&
                                     x < p.left + p.width &&
                                     byte < static_cast<size_t>(c.width * c.layout.bytes);
                // White, but for XRGB8888's X byte and the black pixels.
                const bool dark = (c.layout.bytes == 4 && byte % 4 == 3) || is_black(x - p.x, y - p.y);
                // Three outcomes: 0xAB where the frame does not reach, 0x00 for a black pixel or
                // the unused fourth byte, 0xFF for the rest. Subtracting p.x and p.y turns screen
                // coordinates back into the frame's: screen 0 less -30 is 30.
                const unsigned char expected = covered ? (dark ? 0x00 : 0xFF) : 0xAB;
                // Stops at the first wrong byte, as one misplaced row would otherwise report
                // thousands.
                ASSERT_EQ(memory[static_cast<size_t>(y) * pitch + byte], expected)
                    << "row " << y << " byte " << byte;
            }
        }
    }
}

TEST(FramePixels, OnlyLayoutsTheFrameFitsAreUsable)
{
    // A channel has to end inside the pixel: red at bit 12 with 5 bits ends at 17, past the 16 of
    // a 2-byte pixel. The last row's channels are sound, so its five bytes a pixel are what rules
    // it out.
    struct Case {
        pixel_layout layout;
        bool usable;
    } cases[] = {
        {PIXEL_XRGB8888, true},
        {PIXEL_RGB565, true},
        {{3, {16, 8}, {8, 8}, {0, 8}}, true},
        {{1, {5, 3}, {2, 3}, {0, 2}}, false},       // 8-bit
        {{4, {20, 10}, {10, 10}, {0, 10}}, false},  // 10 bits a channel
        {{2, {11, 5}, {5, 6}, {0, 0}}, false},      // no blue
        {{2, {12, 5}, {5, 6}, {0, 5}}, false},      // red past the pixel
        {{5, {16, 8}, {8, 8}, {0, 8}}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pixel_layout_usable(c.layout), c.usable) << pixel_layout_name(c.layout);
}

// The third member, msb_right, is 0 here; the one case that needs it set spells out its bitfield
// instead.
fb_bitfield bits(unsigned offset, unsigned length) { return {offset, length, 0}; }

TEST(FramePixels, FbdevScreensOfPackedTrueColourAreDrawn)
{
    struct Case {
        const char *name;
        unsigned bpp, type, visual, grayscale;
        fb_bitfield red, green, blue;
        const char *layout;  // null: refused
    } cases[] = {
        {"XRGB8888", 32, FB_TYPE_PACKED_PIXELS, FB_VISUAL_TRUECOLOR, 0, bits(16, 8), bits(8, 8), bits(0, 8),
         "XRGB8888"},
        {"RGB565", 16, FB_TYPE_PACKED_PIXELS, FB_VISUAL_TRUECOLOR, 0, bits(11, 5), bits(5, 6), bits(0, 5),
         "RGB565"},
        {"BGR565", 16, FB_TYPE_PACKED_PIXELS, FB_VISUAL_TRUECOLOR, 0, bits(0, 5), bits(5, 6), bits(11, 5),
         "BGR565"},
        {"RGB888", 24, FB_TYPE_PACKED_PIXELS, FB_VISUAL_TRUECOLOR, 0, bits(16, 8), bits(8, 8), bits(0, 8),
         "RGB888"},
        {"a palette", 8, FB_TYPE_PACKED_PIXELS, FB_VISUAL_PSEUDOCOLOR, 0, bits(0, 8), bits(0, 8), bits(0, 8),
         nullptr},
        {"grey", 8, FB_TYPE_PACKED_PIXELS, FB_VISUAL_TRUECOLOR, 1, bits(0, 8), bits(0, 8), bits(0, 8),
         nullptr},
        {"planes", 16, FB_TYPE_PLANES, FB_VISUAL_TRUECOLOR, 0, bits(11, 5), bits(5, 6), bits(0, 5), nullptr},
        {"12-bit", 12, FB_TYPE_PACKED_PIXELS, FB_VISUAL_TRUECOLOR, 0, bits(8, 4), bits(4, 4), bits(0, 4),
         nullptr},
        {"msb right",
         16,
         FB_TYPE_PACKED_PIXELS,
         FB_VISUAL_TRUECOLOR,
         0,
         {11, 5, 1},
         bits(5, 6),
         bits(0, 5),
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Zeroed, so whatever a case does not set reaches fbdev_layout as 0.
        fb_var_screeninfo var{};
        fb_fix_screeninfo fix{};
        var.bits_per_pixel = c.bpp;
        var.grayscale = c.grayscale;
        var.red = c.red;
        var.green = c.green;
        var.blue = c.blue;
        fix.type = c.type;
        fix.visual = c.visual;
        pixel_layout layout{};
        // Empty before the call, so any text found after a refusal was put there by fbdev_layout.
        std::string why;
        const bool drawn = platform::fbdev_layout(var, fix, layout, why);
        EXPECT_EQ(drawn, c.layout != nullptr) << why;
        // The layout is looked at only when the screen was accepted; a refusal must give its
        // reason instead.
        if (drawn)
            EXPECT_EQ(pixel_layout_name(layout), c.layout);
        else
            EXPECT_FALSE(why.empty());
    }
}

}  // namespace
