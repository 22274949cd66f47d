// SPDX-License-Identifier: GPL-2.0-only
// The terminal's frame (platform/drivers.h) in the pixels of a mainline
// framebuffer: a DRM dumb buffer or fbdev memory of any size, in a packed
// true-colour format (XRGB8888, RGB565, their BGR orders, 24-bit), with the
// frame at the top left or centred. Pure functions over the caller's memory,
// for the display backends and their tests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// One colour channel of a pixel: where its bits are, and how many.
struct pixel_channel {
    int offset;
    int length;
};

// A packed pixel of 2, 3 or 4 bytes, stored in the CPU's byte order.
struct pixel_layout {
    int bytes;
    pixel_channel red, green, blue;
};
inline constexpr pixel_layout PIXEL_XRGB8888{4, {16, 8}, {8, 8}, {0, 8}};
inline constexpr pixel_layout PIXEL_RGB565{2, {11, 5}, {5, 6}, {0, 5}};

// Whether the frame can be drawn in it: 2 to 4 bytes, every channel of 1 to
// 8 bits inside the pixel.
bool pixel_layout_usable(const pixel_layout &layout);
// "XRGB8888", "RGB565", ... or the bits of each channel, for a report.
std::string pixel_layout_name(const pixel_layout &layout);

enum class frame_place { top_left, centre };

// Where the frame lies on a framebuffer: its top-left pixel at (x, y), which
// is negative where the framebuffer is smaller and the frame is cut; and
// the part of the framebuffer it covers (all of the frame unless cut).
struct frame_position {
    int x, y;
    int left, top, width, height;  // covered, inside the framebuffer
};
frame_position frame_position_in(int width, int height, frame_place place);
// "the frame at 432,320 (centred)", and what of it is cut, for a report.
std::string frame_position_text(const frame_position &position, frame_place place);

// A framebuffer's visible memory, where the frame lies on it, and the pixel
// of each 6-bit channel value.
struct frame_target {
    unsigned char *pixels;  // the top-left visible pixel
    size_t pitch;           // bytes from one row to the next
    int bytes;              // of a pixel
    frame_position at;
    std::array<uint32_t, 64> red, green, blue;
};
// A target of width x height pixels in a usable layout.
frame_target frame_target_for(unsigned char *pixels, size_t pitch, int width, int height,
                              const pixel_layout &layout, frame_place place);

// Draws the GLCD_FRAME_BYTES of frame; nothing outside the covered part is
// touched. Each channel keeps its 6 bits widened to 8 as a screenshot does
// ((c << 2) | (c >> 4)), then its length's top bits.
void frame_convert(const unsigned char *frame, const frame_target &target);
