// SPDX-License-Identifier: GPL-2.0-only
// Frames to and from PNG through libpng: files with its simplified API, the
// zoomed pictures of the HTTP API row by row.
#include "emu/frame_png.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <vector>

namespace emu {
namespace {

constexpr int kWidth = 160;
constexpr int kHeight = 128;

uint8_t eight_bits(uint8_t c)
{
    c &= 0x3F;
    return static_cast<uint8_t>((c << 2) | (c >> 4));
}

std::vector<uint8_t> expand(const Frame &frame)
{
    std::vector<uint8_t> rgb(frame.size());
    for (size_t i = 0; i < frame.size(); ++i)
        rgb[i] = eight_bits(frame[i]);
    return rgb;
}

// Row y of the frame with every pixel repeated scale times.
void zoomed_row(const Frame &frame, int y, int scale, uint8_t *row)
{
    for (int x = 0; x < kWidth; ++x)
        for (int i = 0; i < scale; ++i)
            for (int c = 0; c < 3; ++c)
                *row++ = eight_bits(frame[(y * kWidth + x) * 3 + c]);
}

void append(png_structp png, png_bytep data, size_t size)
{
    static_cast<std::string *>(png_get_io_ptr(png))->append(reinterpret_cast<const char *>(data), size);
}

void no_flush(png_structp) {}

// The zoomed picture one row at a time, so that no more than a row of it is
// ever held. libpng reports an error by a jump back to the setjmp: no object
// with a destructor lives in this function.
bool write_zoomed(png_structp png, png_infop info, const Frame &frame, int scale, uint8_t *row,
                  std::string *out)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_write_fn(png, out, append, no_flush);
    png_set_IHDR(png, info, kWidth * scale, kHeight * scale, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < kHeight; ++y) {
        zoomed_row(frame, y, scale, row);
        for (int i = 0; i < scale; ++i)
            png_write_row(png, row);
    }
    png_write_end(png, nullptr);
    return true;
}

png_image rgb_image()
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = kWidth;
    image.height = kHeight;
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
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (rgb.size() != frame.size() || !png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = rgb[i] >> 2;
    return true;
}

std::string frame_png_bytes(const Frame &frame, int scale)
{
    if (scale < 1 || scale > kMaxPngScale)
        return {};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    std::vector<uint8_t> row(size_t(kWidth) * scale * 3);
    std::string bytes;
    bool ok = info && write_zoomed(png, info, frame, scale, row.data(), &bytes);
    png_destroy_write_struct(&png, &info);
    return ok ? bytes : std::string();
}

}  // namespace emu
