// SPDX-License-Identifier: GPL-2.0-only
// Windows and the shadow framebuffer. A window is a rectangle of the screen
// with its own 32-bit colours; show_window() copies them into shadow_fb and
// sync_fb() sends the whole frame to the display driver. A window owns its
// `pixels`; `data`, `parent` and `name` are borrowed. Window coordinates count
// y upward from the bottom row: window row y lies on framebuffer row 127 - y.
#pragma once

#include <cstdint>

#include "platform/drivers.h"

enum : int {
    SCREEN_WIDTH = GLCD_WIDTH,
    SCREEN_HEIGHT = GLCD_HEIGHT,
    FB_PIXEL_BYTES = GLCD_PIXEL_BYTES,  // one 6-bit channel a byte: red, green, blue
    FRAME_BYTES = GLCD_FRAME_BYTES,     // 61,440
};

// 0x00RRGGBB; COLOUR_NONE is transparent as a background, "inherit" as an
// argument of create_window, and shows white.
using colour = uint32_t;
enum : colour {
    COLOUR_NONE = 0xFFFFFFFFu,
    COLOUR_BLACK = 0x000000,
    COLOUR_WHITE = 0xFFFFFF,
};

struct window {
    int width;
    int height;
    int x;
    int right;            // x + width - 1
    int y;                // bottom row
    int top;              // y + height - 1
    unsigned char *data;  // picture being loaded, 3 bytes a pixel; not owned
    colour *pixels;       // width * height, top row first; owned
    window *parent;       // not owned
    const char *name;     // not owned
    colour bg;
    colour fg;
    int own_pixels;  // 1: the pixels are the window's backdrop
    int data_size;   // bytes at data, while data is set
};

extern unsigned char shadow_fb[FRAME_BYTES];
extern window *root;
extern int oled_fd;

window *create_window(int x, int y, int width, int height, colour bg, colour fg, window *parent,
                      const char *name, int inherit, int own_pixels);
void destroy_window(window *win);
void show_window(window *win);
void clear_window(window *win);
// Fills the rectangle's screen area with one colour, cut at the screen edges.
void fill_rect(int x, int y, int width, int height, colour c);
// Repaints the rectangle's screen area the way a glyph's clear bits show:
// with bg, or where bg is transparent with the backdrop's pixels at the same
// screen position, COLOUR_NONE (white) where the backdrop does not reach.
// Cut at the screen edges.
void clear_rect(int x, int y, int width, int height, colour bg, const window *backdrop);
// Sets the screen pixels of the set bits to fg and leaves the others as they
// are: the rectangle's rows from the top are bit strings of bytes_per_row
// bytes (at most 4) each, the top bit of the first byte its leftmost pixel,
// of width pixels; (x, top) is its top-left pixel. Cut at the screen edges.
void show_set_bits(int x, int top, int width, const unsigned char *rows, int bytes_per_row, int height,
                   colour fg);
void sync_fb(void);
// sync_fb() after the trace line "<source>:<function>:<line>: sync fb".
void sync_fb_traced(const char *source, const char *function, int line);
int set_oled_default(int fd);

// A row of bytes_per_row bytes (at most 4) of a bit string, the top bit of
// the first byte its leftmost pixel, as bits with that pixel at bit 31.
inline uint32_t row_bits(const unsigned char *row, int bytes_per_row)
{
    uint32_t bits = 0;
    for (int b = 0; b < bytes_per_row; ++b)
        bits |= static_cast<uint32_t>(row[b]) << (24 - 8 * b);
    return bits;
}

// A colour argument with the top bit set (COLOUR_NONE) takes the parent's.
inline colour inherited(colour c, colour parents) { return (c & 0x80000000u) ? parents : c; }

// The three framebuffer bytes of a colour: each channel's upper six bits.
inline void colour_to_fb(colour c, unsigned char *out)
{
    out[0] = (c >> 18) & 0x3F;
    out[1] = (c >> 10) & 0x3F;
    out[2] = (c >> 2) & 0x3F;
}
