// SPDX-License-Identifier: GPL-2.0-only
// Frames as pictures: a 61,440-byte frame of 6-bit channels to and from an
// 8-bit RGB PNG of 160 x 128 (each channel c becomes (c << 2) | (c >> 4)).
#pragma once

#include <string>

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

}  // namespace emu
