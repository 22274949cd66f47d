// SPDX-License-Identifier: GPL-2.0-only
// Frames to and from PNG through libpng's simplified API.
#include "emu/frame_png.h"

#include <png.h>

#include <cstdio>
#include <vector>

namespace emu {
namespace {

// Converts frames of 160 x 128 RGB pixels, with six significant bits per sample, to and from 8-bit
// PNG. Writers widen the samples through expand() and the reader shifts them back, so the low six
// bits survive a round trip. Files are written at their natural size, while the in-memory form can
// be enlarged first.
constexpr int kWidth = 160;
constexpr int kHeight = 128;

std::vector<uint8_t> expand(const Frame &frame)
{
    std::vector<uint8_t> rgb(frame.size());
    for (size_t i = 0; i < frame.size(); ++i) {
        uint8_t c = frame[i] & 0x3F;
        // Repeating the top two bits at the bottom spreads 0..63 over 0..255: 63 gives 252 | 3 =
        // 255, and 32 gives 128 | 2 = 130, which >> 2 turns back into 32.
        rgb[i] = static_cast<uint8_t>((c << 2) | (c >> 4));
    }
    return rgb;
}

// Every pixel as a scale x scale square.
std::vector<uint8_t> enlarge(const std::vector<uint8_t> &rgb, int scale)
{
    std::vector<uint8_t> out;
    out.reserve(rgb.size() * scale * scale);
    std::vector<uint8_t> row;
    for (int y = 0; y < kHeight; ++y) {
        row.clear();
        for (int x = 0; x < kWidth; ++x)
            for (int i = 0; i < scale; ++i)
                row.insert(row.end(), &rgb[(y * kWidth + x) * 3], &rgb[(y * kWidth + x) * 3 + 3]);
        // The widened row is built once and appended scale times; at scale 2 it holds 160 * 2 * 3
        // = 960 bytes.
        for (int i = 0; i < scale; ++i)
            out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

png_image rgb_image(int scale = 1)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = kWidth * scale;
    image.height = kHeight * scale;
    image.format = PNG_FORMAT_RGB;
    return image;
}

}  // namespace

bool write_frame_png(const Frame &frame, const std::string &path)
{
    std::vector<uint8_t> rgb = expand(frame);
    png_image image = rgb_image();
    bool ok = png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return ok;
}

bool read_frame_png(const std::string &path, Frame &frame)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return false;
    if (image.width != kWidth || image.height != kHeight) {
        png_image_free(&image);
        return false;
    }
    // Set between begin and finish, this makes libpng convert other colour types to 8-bit RGB.
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (rgb.size() != frame.size() || !png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    // Reached only after a complete decode, so a failed read leaves the caller's frame unchanged.
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = rgb[i] >> 2;
    return true;
}

std::string frame_png_bytes(const Frame &frame, int scale)
{
    if (scale < 1 || scale > kMaxPngScale)
        return {};
    std::vector<uint8_t> rgb = expand(frame);
    if (scale > 1)
        rgb = enlarge(rgb, scale);
    png_image image = rgb_image(scale);
    png_alloc_size_t size = 0;
    // A first pass only measures the PNG, so that the buffer can be allocated before the second
    // pass fills it.
    if (!png_image_write_get_memory_size(image, size, 0, rgb.data(), 0, nullptr))
        return {};
    std::string bytes(size, '\0');
    if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, rgb.data(), 0, nullptr))
        return {};
    // The write stores the byte count it really used in size.
    bytes.resize(size);
    return bytes;
}

}  // namespace emu
