// SPDX-License-Identifier: GPL-2.0-only
// Windows, the shadow framebuffer and the frame transfer to /dev/glcd.
#include "display/window.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

#include "platform/app.h"
#include "platform/device.h"

unsigned char shadow_fb[FRAME_BYTES];
window *root;
int oled_fd = -1;

namespace {

constexpr int FB_ROW_BYTES = SCREEN_WIDTH * FB_PIXEL_BYTES;

// Window row y lies on framebuffer row TOP_ROW - y: window rows count upward.
constexpr int TOP_ROW = SCREEN_HEIGHT - 1;

// The part of a window that lies on the screen: window rows [row0, row1) and
// columns [col0, col1), both counted from the window's top-left pixel.
struct visible_part {
    int row0, row1;
    int col0, col1;
    bool empty() const { return row0 >= row1 || col0 >= col1; }
};

// Of the indices 0..size-1 whose index 0 lands on screen position `at`, the
// range [first, last) that lands on 0..limit-1.
inline std::pair<int, int> on_screen(long long at, int size, int limit)
{
    const long long n = std::max(size, 0);
    return {static_cast<int>(std::clamp(-at, 0LL, n)), static_cast<int>(std::clamp(limit - at, 0LL, n))};
}

// The visible part of the rectangle whose top-left pixel is (x, top).
inline visible_part visible(int x, int top, int width, int height)
{
    // Most rectangles lie wholly on the screen: nothing to cut.
    if (x >= 0 && width >= 0 && x <= SCREEN_WIDTH - width && top <= TOP_ROW && height >= 0 &&
        height <= top + 1)
        return {0, height, 0, width};
    const auto [row0, row1] = on_screen(static_cast<long long>(TOP_ROW) - top, height, SCREEN_HEIGHT);
    const auto [col0, col1] = on_screen(x, width, SCREEN_WIDTH);
    return {row0, row1, col0, col1};
}

visible_part visible(const window *win) { return visible(win->x, win->top, win->width, win->height); }

// Framebuffer address of pixel (row, col) of the rectangle whose top-left
// pixel is (x, top); only for visible pixels.
unsigned char *fb_at(int x, int top, int row, int col)
{
    return shadow_fb + ((TOP_ROW - top + row) * SCREEN_WIDTH + x + col) * FB_PIXEL_BYTES;
}

unsigned char *fb_at(const window *win, int row, int col) { return fb_at(win->x, win->top, row, col); }

// The three 6-bit channels of a colour, the bytes colour_to_fb() gives,
// packed as 0x00RRGGBB with one shift and one mask.
inline uint32_t fb_channels(colour c) { return (c >> 2) & 0x3F3F3F; }

// A pixel's bytes in memory order red, green, blue, then a spare byte.
inline uint32_t fb_word(uint32_t channels)
{
    if constexpr (std::endian::native == std::endian::little)
        return __builtin_bswap32(channels << 8);
    else
        return channels << 8;
}

// A row of n >= 1 pixels, written with one four-byte store a pixel whose
// spare byte the next pixel overwrites; the last pixel takes three bytes so
// that nothing past the row changes.
inline void put_row(unsigned char *dst, const colour *src, int n)
{
#pragma GCC unroll 4
    for (const colour *last = src + n - 1; src < last; ++src, dst += FB_PIXEL_BYTES) {
        const uint32_t word = fb_word(fb_channels(*src));
        memcpy(dst, &word, 4);
    }
    colour_to_fb(*src, dst);
}

void fill_row(unsigned char *dst, colour c, int n)
{
    if (n <= 0)
        return;
    const uint32_t word = fb_word(fb_channels(c));
    for (unsigned char *last = dst + (n - 1) * FB_PIXEL_BYTES; dst < last; dst += FB_PIXEL_BYTES)
        memcpy(dst, &word, 4);
    colour_to_fb(c, dst);
}

// Whole screen rows as last converted, each with the colours it was
// converted from. A row is reused only while the colours asked for still
// equal that copy, so it can never be stale: comparing and copying a row
// costs a fraction of converting it again.
struct converted_row {
    bool filled;
    colour pixels[SCREEN_WIDTH];
    unsigned char fb[FB_ROW_BYTES];
};
converted_row converted_rows[SCREEN_HEIGHT];

// The framebuffer bytes of a whole row of colours for framebuffer row r.
const unsigned char *converted(int r, const colour *src)
{
    converted_row &row = converted_rows[r];
    if (!row.filled || memcmp(row.pixels, src, sizeof row.pixels) != 0) {
        memcpy(row.pixels, src, sizeof row.pixels);
        put_row(row.fb, src, SCREEN_WIDTH);
        row.filled = true;
    }
    return row.fb;
}

bool full_width(const window *win) { return win->x == 0 && win->width == SCREEN_WIDTH; }

// The visible part v of the rectangle whose top-left pixel is (x, top) from
// the same screen area of the backdrop; whatever the backdrop does not cover
// (all of it without a backdrop) comes out as COLOUR_NONE, white. Whole rows
// of a full-width backdrop reuse their last conversion; parts of rows are
// converted.
void put_backdrop_part(int x, int top, const visible_part &v, const window *backdrop)
{
    const int c0 = x + v.col0;
    const int c1 = x + v.col1;
    const bool whole_rows = backdrop && full_width(backdrop) && c0 == 0 && c1 == SCREEN_WIDTH;
    // Columns [lo, hi) lie on the backdrop.
    const int lo = backdrop ? std::clamp(backdrop->x, c0, c1) : c1;
    const int hi = backdrop ? std::clamp(backdrop->x + backdrop->width, lo, c1) : c1;
    for (int i = v.row0; i < v.row1; ++i) {
        unsigned char *dst = fb_at(x, top, i, v.col0);
        const int r = TOP_ROW - top + i;
        const int row = backdrop ? r - (TOP_ROW - backdrop->top) : -1;
        if (row < 0 || row >= backdrop->height) {
            fill_row(dst, COLOUR_NONE, c1 - c0);
            continue;
        }
        const colour *src = backdrop->pixels + static_cast<long>(row) * backdrop->width;
        if (whole_rows) {
            memcpy(dst, converted(r, src), FB_ROW_BYTES);
            continue;
        }
        fill_row(dst, COLOUR_NONE, lo - c0);
        if (hi > lo)
            put_row(dst + (lo - c0) * FB_PIXEL_BYTES, src + (lo - backdrop->x), hi - lo);
        fill_row(dst + (hi - c0) * FB_PIXEL_BYTES, COLOUR_NONE, c1 - hi);
    }
}

// The visible part v of the rectangle whose top-left pixel is (x, top) in
// one colour: the first row converted, the others copied from it.
void fill_part(int x, int top, const visible_part &v, colour c)
{
    const size_t n = static_cast<size_t>(v.col1 - v.col0);
    unsigned char *first = fb_at(x, top, v.row0, v.col0);
    fill_row(first, c, static_cast<int>(n));
    for (int i = v.row0 + 1; i < v.row1; ++i)
        memcpy(fb_at(x, top, i, v.col0), first, n * FB_PIXEL_BYTES);
}

// Every pixel of a width x height array in one colour: the first row
// filled, the others copied from it.
void fill_pixels(colour *pixels, int width, int height, colour c)
{
    if (width <= 0 || height <= 0)
        return;
    std::fill_n(pixels, width, c);
    for (int i = 1; i < height; ++i)
        memcpy(pixels + static_cast<size_t>(i) * width, pixels, static_cast<size_t>(width) * sizeof *pixels);
}

// Rows of set bits to draw: each row's bits from its bytes, bit 31 the
// leftmost; col31 is the framebuffer offset of the first row's column 31,
// which may lie off the screen: only set columns are addressed from it.
struct set_bits {
    const unsigned char *rows;
    int count;
    uint32_t columns;  // those on the screen
    long col31;
    colour fg;
};

// A pixel is written as its first two bytes and its third.
template <int BYTES_PER_ROW>
void show_bits(const set_bits &band)
{
    unsigned char fg[FB_PIXEL_BYTES];
    colour_to_fb(band.fg, fg);
    uint16_t first_two;
    memcpy(&first_two, fg, 2);
    const unsigned char third = fg[2];
    const unsigned char *row = band.rows;
    long col31 = band.col31;
    for (int i = 0; i < band.count; ++i, row += BYTES_PER_ROW, col31 += FB_ROW_BYTES) {
        for (uint32_t bits = row_bits(row, BYTES_PER_ROW) & band.columns; bits != 0; bits &= bits - 1) {
            const unsigned from_col31 = FB_PIXEL_BYTES * static_cast<unsigned>(__builtin_ctz(bits));
            unsigned char *px = shadow_fb + (col31 - from_col31);
            memcpy(px, &first_two, 2);
            px[2] = third;
        }
    }
}

// A driver request with a pointer to 32-bit integers.
int glcd_request(int fd, unsigned long request, int32_t *values, size_t count)
{
    return dev_ioctl(fd, request, values, count * sizeof *values);
}

// The line "what <the text of errno>" when the call failed.
void trace_failed(const dev_call &call, const char *what)
{
    if (call.result >= 0)
        return;
    errno = call.error;
    trace_printf(TRACE_ERR | TRACE_FAULT, "%s %m\n", what);
}

void glcd_set_start(int fd)
{
    int32_t start = 0;
    if (glcd_request(fd, GLCD_SET_START, &start, 1) < 0)
        trace_printf(TRACE_ERR | TRACE_FAULT, "ioctl %m\n");
}

}  // namespace

window *create_window(int x, int y, int width, int height, colour bg, colour fg, window *parent,
                      const char *name, int inherit, int own_pixels)
{
    if (width < 0 || height < 0)
        return nullptr;
    auto *win = new (std::nothrow) window{};
    if (!win)
        return nullptr;
    win->width = width;
    win->height = height;
    win->x = x;
    win->right = x + width - 1;
    win->y = y;
    win->top = y + height - 1;
    win->name = name;
    win->parent = parent;
    const bool take_parents = inherit && parent;
    win->bg = take_parents ? inherited(bg, parent->bg) : bg;
    win->fg = take_parents ? inherited(fg, parent->fg) : fg;
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    win->pixels = new (std::nothrow) colour[count];
    if (!win->pixels) {
        delete win;
        return nullptr;
    }
    fill_pixels(win->pixels, width, height, win->bg);
    win->own_pixels = own_pixels;
    return win;
}

void destroy_window(window *win)
{
    if (!win)
        return;
    delete[] win->pixels;
    delete win;
}

// Copies the window's pixels, -1 included, into shadow_fb. Whatever lies past
// an edge of the screen is cut off there; each row still starts at its own
// first visible pixel, so nothing is sheared.
void show_window(window *win)
{
    const visible_part v = visible(win);
    if (v.empty())
        return;
    const colour *src = win->pixels + static_cast<long>(v.row0) * win->width + v.col0;
    unsigned char *dst = fb_at(win, v.row0, v.col0);
    const int r0 = TOP_ROW - win->top + v.row0;
    const int n = v.col1 - v.col0;
    for (int i = v.row0; i < v.row1; ++i, src += win->width, dst += FB_ROW_BYTES) {
        if (full_width(win))
            memcpy(dst, converted(r0 + i - v.row0, src), FB_ROW_BYTES);
        // A row like the one above it (a block of one colour, a plain part
        // of a picture) is copied from the framebuffer row above.
        else if (i > v.row0 && memcmp(src, src - win->width, n * sizeof *src) == 0)
            memcpy(dst, dst - FB_ROW_BYTES, static_cast<size_t>(n) * FB_PIXEL_BYTES);
        else
            put_row(dst, src, n);
    }
}

// Repaints the window's screen area with its backdrop: its own picture, its
// bg, or (transparent) the same area of root's picture. Cut at the screen
// edges like show_window.
void clear_window(window *win)
{
    if (win->own_pixels) {
        show_window(win);
        return;
    }
    clear_rect(win->x, win->y, win->width, win->height, win->bg, root);
}

void clear_rect(int x, int y, int width, int height, colour bg, const window *backdrop)
{
    if (bg != COLOUR_NONE) {
        fill_rect(x, y, width, height, bg);
        return;
    }
    const int top = y + height - 1;
    const visible_part v = visible(x, top, width, height);
    if (!v.empty())
        put_backdrop_part(x, top, v, backdrop);
}

void fill_rect(int x, int y, int width, int height, colour c)
{
    const int top = y + height - 1;
    const visible_part v = visible(x, top, width, height);
    if (!v.empty())
        fill_part(x, top, v, c);
}

void show_set_bits(int x, int top, int width, const unsigned char *rows, int bytes_per_row, int height,
                   colour fg)
{
    const visible_part v = visible(x, top, std::min({width, 8 * bytes_per_row, 32}), height);
    if (v.empty())
        return;
    // Columns [col0, col1) as bits, bit 31 column 0; a shift by 32 would be undefined.
    const uint32_t columns = (~0u >> v.col0) & (v.col1 < 32 ? ~(~0u >> v.col1) : ~0u);
    set_bits band{rows + static_cast<long>(v.row0) * bytes_per_row, v.row1 - v.row0, columns,
                  (static_cast<long>(TOP_ROW - top + v.row0) * SCREEN_WIDTH + x + 31) * FB_PIXEL_BYTES, fg};
    switch (bytes_per_row) {
    case 1:
        return show_bits<1>(band);
    case 2:
        return show_bits<2>(band);
    case 3:
        return show_bits<3>(band);
    default:
        return show_bits<4>(band);
    }
}

// The set-up requests and the frame go to the display together; a failed
// area goes unsaid, as it always has.
void sync_fb(void)
{
    int32_t area[4] = {0, SCREEN_WIDTH - 1, 0, SCREEN_HEIGHT - 1};
    int32_t start = 0;
    dev_call calls[] = {
        {DEV_CALL_IOCTL, GLCD_SET_AREA, area, sizeof area, 0, 0, 0},
        {DEV_CALL_IOCTL, GLCD_SET_START, &start, sizeof start, 0, 0, 0},
        {DEV_CALL_IOCTL_INT, GLCD_SET_MODE, nullptr, 0, 1, 0, 0},
        {DEV_CALL_WRITE, 0, shadow_fb, FRAME_BYTES, 0, 0, 0},
    };
    dev_calls(oled_fd, calls, std::size(calls));
    trace_failed(calls[1], "ioctl");
    trace_failed(calls[2], "ioctl");
    trace_failed(calls[3], "write oled failed:");
}

void sync_fb_traced(const char *source, const char *function, int line)
{
    trace_printf(TRACE_ERR, "%s:%s:%d: sync fb\n", source, function, line);
    sync_fb();
}

// The driver's start-up settings, on the freshly opened descriptor.
int set_oled_default(int fd)
{
    int32_t area[4] = {0, SCREEN_HEIGHT - 1, 0, SCREEN_WIDTH - 1};
    glcd_request(fd, GLCD_SET_AREA, area, 4);
    glcd_set_start(fd);
    return 0;
}
