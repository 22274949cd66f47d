// SPDX-License-Identifier: GPL-2.0-only
// Frames as pictures: a 61,440-byte frame of 6-bit channels to and from an
// 8-bit RGB PNG of 160 x 128 (each channel c becomes (c << 2) | (c >> 4)),
// and out of a screenshot of a larger screen that shows it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emu/terminal.h"

namespace emu {

bool write_frame_png(const Frame &frame, const std::string &path);
// Reads a PNG written by write_frame_png back into a frame (8-bit c becomes c >> 2).
bool read_frame_png(const std::string &path, Frame &frame);
// PNG bytes in memory (for the HTTP API), each pixel drawn as a square of
// scale x scale (1..8) pixels, made a row at a time; empty for another scale
// or when libpng fails.
constexpr int kMaxPngScale = 8;
std::string frame_png_bytes(const Frame &frame, int scale = 1);

// A screenshot of a whole screen: 8-bit red, green, blue, rows top first.
struct Screen {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};
// A binary PPM of 8-bit channels (P6, largest value 255), as qemu's
// screendump writes it; false, saying why, for anything else.
bool read_ppm(const std::string &path, Screen &screen, std::string &why);
// The frame whose top-left pixel is at (left, top) of the screen, each
// channel back to its 6 bits. False, saying why, when it does not fit, when
// a channel is no 6-bit value widened as above, or when a pixel around it is
// not black (the screen shows more than the frame); the frame is filled all
// the same where it fits, for a look.
bool frame_in_screen(const Screen &screen, int left, int top, Frame &frame, std::string &why);

}  // namespace emu
