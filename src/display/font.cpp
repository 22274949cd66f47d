// SPDX-License-Identifier: GPL-2.0-only
// The three display fonts and the drawing of line tables into an area.
#include "display/font.h"

#include <algorithm>
#include <array>

// Generated from display/fonts/ by fonts.cmake.
extern const unsigned char font_bits_ProFont6x11[256 * 11];
extern const unsigned char font_bits_SUN8x16[256 * 16];
extern const unsigned char font_bits_SUN12x22[256 * 22 * 2];

const font_desc font_vga_6x11{"ProFont6x11", 6, 11, font_bits_ProFont6x11};
const font_desc font_sun_8x16{"SUN8x16", 8, 16, font_bits_SUN8x16};
const font_desc font_sun_12x22{"SUN12x22", 12, 22, font_bits_SUN12x22};
const font_desc *const small_font = &font_vga_6x11;
const font_desc *const middle_font = &font_sun_8x16;
const font_desc *const large_font = &font_sun_12x22;

line_rec line_disp[LINE_TABLE_SIZE];
line_rec line_notify[LINE_TABLE_SIZE];
line_rec menu_line[LINE_TABLE_SIZE];

namespace {

constexpr int MAX_GLYPH_WIDTH = 32;  // a glyph row's bits fit one uint32_t

// Rows of glyph pixels to render: set bits take fg, clear bits the colour
// under them.
struct glyph_rows {
    colour *dst;
    int dst_stride;
    const unsigned char *bits;
    int bytes_per_row;
    int rows, cols;
    colour fg;
    const colour *under;
    long under_stride;
};

// W is the glyph width when it is known at compile time (then the rows are
// unrolled), or 0.
template <int W>
void render_rows(const glyph_rows &g)
{
    const int cols = W ? W : g.cols;
    const int bytes_per_row = W ? (W + 7) / 8 : g.bytes_per_row;
    colour *dst = g.dst;
    const unsigned char *bits = g.bits;
    const colour *under = g.under;
    for (int i = 0; i < g.rows; ++i, dst += g.dst_stride, bits += bytes_per_row, under += g.under_stride) {
        const uint32_t row = row_bits(bits, bytes_per_row);
#pragma GCC unroll 16
        for (int j = 0; j < cols; ++j)
            dst[j] = (row & (0x80000000u >> j)) ? g.fg : under[j];
    }
}

// Rows [i0, i1) of g, the colours under them from rows of `under` that lie
// under_stride apart.
void render_band(glyph_rows g, int i0, int i1, const colour *under, long under_stride)
{
    if (i0 >= i1)
        return;
    g.dst += static_cast<long>(i0) * g.dst_stride;
    g.bits += i0 * g.bytes_per_row;
    g.rows = i1 - i0;
    g.under = under;
    g.under_stride = under_stride;
    if (g.cols == g.dst_stride && (g.cols + 7) / 8 == g.bytes_per_row) {
        switch (g.cols) {
        case 6:
            return render_rows<6>(g);
        case 8:
            return render_rows<8>(g);
        case 12:
            return render_rows<12>(g);
        }
    }
    render_rows<0>(g);
}

enum class line_options { honoured, ignored };  // no_centre and style

int table_length(const line_rec *lines)
{
    int n = 0;
    while (n < LINE_TABLE_SIZE && lines[n].len != 0)
        ++n;
    return n;
}

void draw_set_bits(unsigned char ch, int x, int bottom, const font_desc *font, colour fg)
{
    const int bytes_per_row = (font->width + 7) / 8;
    show_set_bits(x, bottom + font->height - 1, font->width, font->bitmap + ch * font->height * bytes_per_row,
                  bytes_per_row, font->height, fg);
}

// The cells of a line's glyphs: columns [x0, x1), rows bottom to top.
struct line_cells {
    int x0, x1;
    int bottom, top;
};

// Only right after the area was cleared: repaints those of the cells where
// that did not leave what the glyphs' clear bits show. Inside the area it
// did when their colour is the area's own or both show the same picture (the
// area's own, or root's under a transparent area); outside it never did.
void clear_cells(const line_cells &c, const window *area, colour bg, const window *backdrop)
{
    const int width = c.x1 - c.x0;
    const bool same_backdrop = bg == COLOUR_NONE || (!area->own_pixels && area->bg == bg);
    if (!same_backdrop) {
        clear_rect(c.x0, c.bottom, width, c.top - c.bottom + 1, bg, backdrop);
        return;
    }
    const int above = std::max(c.bottom, area->top + 1);  // the first row above the area
    if (c.top >= above)
        clear_rect(c.x0, above, width, c.top - above + 1, bg, backdrop);
    const int below = std::min(c.top, area->y - 1);  // the last row below it
    if (below >= c.bottom)
        clear_rect(c.x0, c.bottom, width, below - c.bottom + 1, bg, backdrop);
    // Rows low to high lie beside the area: what of them is left or right of it.
    const int low = std::max(c.bottom, area->y);
    const int high = std::min(c.top, area->top);
    if (low > high)
        return;
    const int left = std::min(c.x1, area->x);
    if (left > c.x0)
        clear_rect(c.x0, low, left - c.x0, high - low + 1, bg, backdrop);
    const int right = std::max(c.x0, area->x + area->width);
    if (c.x1 > right)
        clear_rect(right, low, c.x1 - right, high - low + 1, bg, backdrop);
}

// Only right after the area was cleared. The cells are cleared where that did
// not leave what the glyphs' clear bits show, then the set bits are drawn.
void draw_line(const line_rec &line, int line_top, window *area, line_options options)
{
    const font_desc *font = line.font;
    const bool honoured = options == line_options::honoured;
    const int column0 =
        honoured && line.no_centre == 1 ? 0 : area->x + (area->width - line.len * font->width) / 2;
    const int bottom = line_top - font->height + 1;
    const bool reverse = honoured && line.style == STYLE_REVERSE;
    const colour bg = inherited(reverse ? COLOUR_BLACK : COLOUR_NONE, area->bg);
    const colour fg = inherited(reverse ? COLOUR_WHITE : COLOUR_NONE, area->fg);
    // len counts characters to draw, NULs included, but never past chars.
    const int count = std::min(line.len, static_cast<int>(sizeof line.chars));
    clear_cells({column0, column0 + count * font->width, bottom, line_top}, area, bg,
                area->own_pixels ? area : root);
    for (int k = 0; k < count; ++k)
        draw_set_bits(static_cast<unsigned char>(line.chars[k]), column0 + k * font->width, bottom, font, fg);
}

// Clears the area and stacks the lines from its top, one third of the free
// height above them (negative when they do not fit).
void draw_table(line_rec *lines, window *area, line_options options)
{
    clear_window(area);
    const int n = table_length(lines);
    int sum = 0;
    for (int k = 0; k < n; ++k)
        sum += lines[k].font->height;
    int line_top = area->top - (area->height - sum) / 3;
    for (int k = 0; k < n; ++k) {
        draw_line(lines[k], line_top, area, options);
        line_top -= lines[k].font->height;
    }
}

}  // namespace

// Renders glyph ch into the glyph window. Clear bits take the glyph's bg, or
// when that is transparent the backdrop's pixel at the same screen position.
// Where the glyph reaches past the backdrop (text wider or taller than its
// area) there is no picture to show through, and those pixels are left
// COLOUR_NONE, which shows white like a screen without a picture.
void font2window(unsigned char ch, window *glyph, window *backdrop, const font_desc *font)
{
    const int bytes_per_row = (font->width + 7) / 8;
    const glyph_rows g{glyph->pixels,
                       glyph->width,
                       font->bitmap + ch * font->height * bytes_per_row,
                       bytes_per_row,
                       std::min(glyph->height, font->height),
                       std::min({glyph->width, font->width, MAX_GLYPH_WIDTH}),
                       glyph->fg,
                       nullptr,
                       0};
    std::array<colour, MAX_GLYPH_WIDTH> plain;
    std::fill_n(plain.begin(), g.cols, glyph->bg);
    if (glyph->bg != COLOUR_NONE || !backdrop) {
        render_band(g, 0, g.rows, plain.data(), 0);
        return;
    }
    // Glyph pixel (i, j) lies on backdrop pixel (i + row_offset, j + col_offset);
    // rows [i0, i1) and columns [j0, j1) are those on the backdrop.
    const int row_offset = backdrop->top - glyph->top;
    const int col_offset = glyph->x - backdrop->x;
    const int i0 = std::clamp(-row_offset, 0, g.rows);
    const int i1 = std::clamp(backdrop->height - row_offset, i0, g.rows);
    const int j0 = std::clamp(-col_offset, 0, g.cols);
    const int j1 = std::clamp(backdrop->width - col_offset, j0, g.cols);
    if (i0 == i1 || j0 == j1) {  // wholly off the backdrop
        render_band(g, 0, g.rows, plain.data(), 0);
        return;
    }
    const auto backdrop_at = [&](int i, int j) {
        return backdrop->pixels + static_cast<long>(i + row_offset) * backdrop->width + j + col_offset;
    };
    render_band(g, 0, i0, plain.data(), 0);
    render_band(g, i1, g.rows, plain.data(), 0);
    if (j0 == 0 && j1 == g.cols) {
        render_band(g, i0, i1, backdrop_at(i0, 0), backdrop->width);
        return;
    }
    for (int i = i0; i < i1; ++i) {
        std::array<colour, MAX_GLYPH_WIDTH> under;
        std::copy_n(plain.begin(), g.cols, under.begin());
        std::copy(backdrop_at(i, j0), backdrop_at(i, j1), under.begin() + j0);
        render_band(g, i, i + 1, under.data(), 0);
    }
}

void draw_lines(line_rec *lines, window *area) { draw_table(lines, area, line_options::honoured); }

// The title bar's drawing: every line centred and plain.
void draw_lines_in_window(line_rec *lines, window *area) { draw_table(lines, area, line_options::ignored); }
