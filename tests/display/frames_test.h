// SPDX-License-Identifier: GPL-2.0-only
// Helpers of the frame tests: the server started in-process on an emulated
// terminal, pixels of the frames the panel received, picture files and pages.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "display/display_test.h"
#include "display/vk_window.h"
#include "support/harness.h"

namespace frames_test {

// Colours as framebuffer bytes, shared with the display tests.
using display_test::BLACK;
using display_test::fb_colour;
using display_test::kExtension;
using display_test::rgb;

// Pixel at column x of framebuffer row r (row 0 at the top).
inline rgb pixel(const emu::Frame &f, int x, int r)
{
    const uint8_t *p = f.data() + (r * SCREEN_WIDTH + x) * 3;
    return {p[0], p[1], p[2]};
}

// The smallest rectangle of framebuffer rows and columns holding every pixel
// of colour c within rows [r0, r1]; empty (x0 > x1) when there is none.
struct box {
    int x0 = SCREEN_WIDTH, x1 = -1, r0 = SCREEN_HEIGHT, r1 = -1;
    bool operator==(const box &) const = default;
};
inline std::ostream &operator<<(std::ostream &os, const box &b)
{
    return os << "cols " << b.x0 << ".." << b.x1 << " rows " << b.r0 << ".." << b.r1;
}
inline box bounds_of(const emu::Frame &f, rgb c, int r0 = 0, int r1 = SCREEN_HEIGHT - 1)
{
    box b;
    for (int r = r0; r <= r1; ++r)
        for (int x = 0; x < SCREEN_WIDTH; ++x)
            if (pixel(f, x, r) == c) {
                b.x0 = std::min(b.x0, x);
                b.x1 = std::max(b.x1, x);
                b.r0 = std::min(b.r0, r);
                b.r1 = std::max(b.r1, r);
            }
    return b;
}

inline void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A picture file of the terminal root, its pixels as the panel shows them.
struct picture {
    std::vector<uint8_t> bytes;
    int width;
    rgb at(int x, int r) const
    {
        const uint8_t *p = bytes.data() + 54 + (r * width + x) * 3;
        return fb_colour(colour(p[0]) | colour(p[1]) << 8 | colour(p[2]) << 16);
    }
};
inline picture icon_picture(emu::Terminal &term, const char *name, int width)
{
    return {read_file(term.path(std::string("usr/etc/icon/") + name)), width};
}

inline void put32(std::vector<uint8_t> &bytes, size_t at, int32_t v)
{
    for (int k = 0; k < 4; ++k)
        bytes[at + k] = uint8_t(uint32_t(v) >> (8 * k));
}

// A 24-bit picture as the server reads it: header fields at their offsets,
// data offset 54, the pixels top row first as blue, green, red.
inline std::vector<uint8_t> bmp_file(int width, int height, const std::vector<colour> &pixels)
{
    std::vector<uint8_t> bytes(54);
    bytes[0] = 'B';
    bytes[1] = 'M';
    put32(bytes, 2, int32_t(54 + pixels.size() * 3));
    put32(bytes, 10, 54);
    put32(bytes, 14, 40);
    put32(bytes, 18, width);
    put32(bytes, 22, height);
    bytes[26] = 1;
    bytes[28] = 24;
    for (colour c : pixels)
        bytes.insert(bytes.end(), {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16)});
    return bytes;
}

// Gives the connection a page as a screen command would.
inline void set_page(uiconn_rec *conn, const char *text, const char *edit, int mode)
{
    auto copy = [](const char *s) {
        owned_buffer b;
        if (s) {
            b.reset(new char[strlen(s) + 1]);
            strcpy(b.get(), s);
        }
        return b;
    };
    conn->text = copy(text);
    conn->edit = copy(edit);
    conn->mode = mode;
}

// The server started on an emulated terminal, with a client to show pages.
class FramesFixture : public test::ServerFixture {
protected:
    // oled_refresh of a page given to the focus, connecting it first.
    void refresh_page(const char *text, const char *edit, int mode)
    {
        if (!client_)
            client_ = connect();
        set_page(server()->focus, text, edit, mode);
        oled_refresh(server(), kExtension);
    }
    picture icon(const char *name, int width = SCREEN_WIDTH) { return icon_picture(term(), name, width); }

    std::unique_ptr<test::Client> client_;
};

}  // namespace frames_test
