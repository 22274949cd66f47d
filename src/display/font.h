// SPDX-License-Identifier: GPL-2.0-only
// The three bitmap fonts and text-line drawing. A line table ends at its
// first entry whose len is 0, and at the latest after LINE_TABLE_SIZE entries.
#pragma once

#include "display/window.h"

struct font_desc {
    const char *name;
    int width;
    int height;
    const unsigned char *bitmap;  // 256 glyphs, ceil(width / 8) bytes a row
};

extern const font_desc font_vga_6x11;
extern const font_desc font_sun_8x16;
extern const font_desc font_sun_12x22;
extern const font_desc *const small_font;
extern const font_desc *const middle_font;
extern const font_desc *const large_font;

enum : int { LINE_CHARS = 63, LINE_TABLE_SIZE = 8 };

enum line_style : int { STYLE_PLAIN = 0, STYLE_REVERSE = 1, STYLE_F = 2 };

struct line_rec {
    int len;        // characters to draw; 0 ends the table
    int no_centre;  // 1: starts at column 0
    int style;      // line_style
    const font_desc *font;
    char chars[LINE_CHARS + 1];
};

extern line_rec line_disp[LINE_TABLE_SIZE];
extern line_rec line_notify[LINE_TABLE_SIZE];
extern line_rec menu_line[LINE_TABLE_SIZE];

void font2window(unsigned char ch, window *glyph, window *backdrop, const font_desc *font);
void draw_lines(line_rec *lines, window *area);
void draw_lines_in_window(line_rec *lines, window *area);
