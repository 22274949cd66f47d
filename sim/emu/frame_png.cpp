// SPDX-License-Identifier: GPL-2.0-only
// Frames to and from PNG through libpng: files with its simplified API, the
// zoomed pictures of the HTTP API row by row; and a frame cut out of a PPM
// screenshot.
#include "emu/frame_png.h"

#include <png.h>

#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace emu {
namespace {

// Converts frames of 6-bit channels to PNG and back and finds a frame in a PPM screenshot. Every
// way out to PNG widens channels with eight_bits, and the ways back shift right by 2, which undoes
// it exactly. Files pass through a whole RGB buffer, while frame_png_bytes has write_zoomed build
// one row at a time and append the output to a string. For screenshots, read_ppm fills a Screen
// that frame_in_screen then cuts and checks.
uint8_t eight_bits(uint8_t c)
{
    c &= 0x3F;
    // The top two bits are repeated at the bottom so that the full range is reached: 63 gives 252
    // | 3 = 255, and 32 gives 128 | 2 = 130.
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
    // Writes kFrameWidth * scale * 3 bytes, 960 for scale 2; the caller's row must hold them.
    for (int x = 0; x < kFrameWidth; ++x)
        for (int i = 0; i < scale; ++i)
            for (int c = 0; c < 3; ++c)
                *row++ = eight_bits(frame[(y * kFrameWidth + x) * 3 + c]);
}

void append(png_structp png, png_bytep data, size_t size)
{
    // The pointer is the string that write_zoomed hands to png_set_write_fn.
    static_cast<std::string *>(png_get_io_ptr(png))->append(reinterpret_cast<const char *>(data), size);
}

// Given because libpng would otherwise use its default flush, which expects a FILE.
void no_flush(png_structp) {}

// The zoomed picture one row at a time, so that no more than a row of it is
// ever held. libpng reports an error by a jump back to the setjmp: no object
// with a destructor lives in this function.
bool write_zoomed(png_structp png, png_infop info, const Frame &frame, int scale, uint8_t *row,
                  std::string *out)
{
    // Set before the libpng calls below, since an error in any of them returns here a second time
    // with a value other than 0. The caller frees the structures in both cases.
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_write_fn(png, out, append, no_flush);
    png_set_IHDR(png, info, kFrameWidth * scale, kFrameHeight * scale, 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < kFrameHeight; ++y) {
        zoomed_row(frame, y, scale, row);
        // Writing the same row scale times makes the zoom in height, and gives exactly the number
        // of rows the header announces.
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
    image.width = kFrameWidth;
    image.height = kFrameHeight;
    image.format = PNG_FORMAT_RGB;
    return image;
}

}  // namespace

bool write_frame_png(const Frame &frame, const std::string &path)
{
    std::vector<uint8_t> rgb = expand(frame);
    png_image image = rgb_image();
    // The first 0 says the data is 8-bit already, the second lets libpng work out the row length
    // from the width.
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
    // Checked before the buffer is made, so a picture of another size costs no memory for its
    // pixels.
    if (image.width != kFrameWidth || image.height != kFrameHeight) {
        png_image_free(&image);
        return false;
    }
    // Set between the two read calls, this makes libpng convert whatever the file holds to 8-bit
    // RGB.
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (rgb.size() != frame.size() || !png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    // Reached only when the whole picture was read; on failure the caller's frame is untouched.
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
    // The row and the string live here and not in write_zoomed, where a jump would pass over their
    // destructors.
    std::vector<uint8_t> row(size_t(kFrameWidth) * scale * 3);
    std::string bytes;
    bool ok = info && write_zoomed(png, info, frame, scale, row.data(), &bytes);
    png_destroy_write_struct(&png, &info);
    // After an error bytes may hold the start of a picture, which is not handed out.
    return ok ? bytes : std::string();
}

namespace {

// The header's next number: blanks and comments ("#" to the line's end)
// before it; -1 when there is none.
long ppm_number(const std::string &bytes, size_t &at)
{
    // A comment without a line end sets at to npos, which ends both loops and makes read_ppm
    // refuse the file.
    while (at < bytes.size() && (std::isspace(static_cast<unsigned char>(bytes[at])) || bytes[at] == '#'))
        at = bytes[at] == '#' ? bytes.find('\n', at) : at + 1;
    long value = -1;
    // Digits stop once the value reaches 1 << 20, so a result is at most 10,485,759: it fits an
    // int, and width * height * 3 fits 64 bits.
    for (; at < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[at])) && value < 1 << 20; ++at)
        value = (value < 0 ? 0 : value * 10) + (bytes[at] - '0');
    return value;
}

}  // namespace

bool read_ppm(const std::string &path, Screen &screen, std::string &why)
{
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in || bytes.compare(0, 2, "P6") != 0) {
        why = path + ": not a binary PPM";
        return false;
    }
    size_t at = 2;
    // The three are read in this order, each call moving at past its number.
    const long width = ppm_number(bytes, at), height = ppm_number(bytes, at), top = ppm_number(bytes, at);
    // One blank ends the header.
    const size_t data = at + 1;
    // The test of at comes before the blank is read and the sizes are subtracted. A 320 x 240
    // picture needs exactly 230,400 bytes after the blank.
    if (width <= 0 || height <= 0 || top != 255 || at >= bytes.size() ||
        !std::isspace(static_cast<unsigned char>(bytes[at])) ||
        bytes.size() - data != static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3) {
        why = path + ": not a PPM of 8-bit channels whose size its header gives";
        return false;
    }
    screen.width = static_cast<int>(width);
    screen.height = static_cast<int>(height);
    screen.rgb.assign(bytes.begin() + static_cast<long>(data), bytes.end());
    return true;
}

bool frame_in_screen(const Screen &screen, int left, int top, Frame &frame, std::string &why)
{
    // On a 320 x 240 screen, left may be 0 to 160 and top 0 to 112.
    if (left < 0 || top < 0 || left + kFrameWidth > screen.width || top + kFrameHeight > screen.height) {
        why = "the frame at " + std::to_string(left) + "," + std::to_string(top) +
              " does not fit a screen of " + std::to_string(screen.width) + "x" +
              std::to_string(screen.height);
        return false;
    }
    long not_widened = 0, not_black = 0;
    for (int y = 0; y < screen.height; ++y)
        for (int x = 0; x < screen.width; ++x) {
            const uint8_t *pixel = &screen.rgb[(static_cast<size_t>(y) * screen.width + x) * 3];
            const bool inside = x >= left && x < left + kFrameWidth && y >= top && y < top + kFrameHeight;
            if (!inside) {
                not_black += pixel[0] || pixel[1] || pixel[2];
                continue;
            }
            uint8_t *to = &frame[(static_cast<size_t>(y - top) * kFrameWidth + (x - left)) * 3];
            for (int c = 0; c < 3; ++c) {
                to[c] = pixel[c] >> 2;
                // Narrowing and widening again must give the same value: 130 goes to 32 and back
                // to 130, but 131 also comes back as 130 and is counted.
                not_widened += eight_bits(to[c]) != pixel[c];
            }
        }
    why.clear();
    if (not_widened)
        why = std::to_string(not_widened) + " channels of the frame are no 6-bit values widened";
    if (not_black)
        why +=
            (why.empty() ? "" : "; ") + std::to_string(not_black) + " pixels around the frame are not black";
    return why.empty();
}

}  // namespace emu
