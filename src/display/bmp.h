// SPDX-License-Identifier: GPL-2.0-only
// Picture files: uncompressed 24-bit BMP, first stored row shown at the top.
#pragma once

#include <vector>

#include "display/window.h"

struct bmp_info {
    int width;
    int height;
    int file_size;
    int colours;
    unsigned char *data;  // file size - data offset bytes; the caller free()s it after success
    int data_size;        // bytes at data
};

// The data of a picture's last conversion into a window, and the pixels it
// gave: kept by the caller of a picture that is read again and again (the
// title bar's, on every redraw), so that the same data are not converted
// again into a window that still holds their pixels.
struct picture_conversion {
    std::vector<unsigned char> data;
    std::vector<colour> pixels;
};

int getBMPdata(bmp_info *info, const char *path);
// The window's data (data_size bytes) into its pixels; what the data do not
// cover comes out black.
void bm2sync(window *win);
// Loads the picture into the window's pixels without showing it; -1 (and
// nothing changed) when it cannot be read. With last, the file is read all
// the same, and converted only when its data or the window's pixels differ
// from last, which then keeps the new ones.
int read_image_to_window(const char *path, window *win, picture_conversion *last = nullptr);
// Loads and shows the picture; a picture that cannot be read changes nothing.
void load_image_to_window(const char *path, window *win, picture_conversion *last = nullptr);
