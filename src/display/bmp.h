// SPDX-License-Identifier: GPL-2.0-only
// Picture files: uncompressed 24-bit BMP, first stored row shown at the top.
#pragma once

#include "display/window.h"

struct bmp_info {
    int width;
    int height;
    int file_size;
    int colours;
    unsigned char *data;  // file size - data offset bytes; the caller free()s it after success
    int data_size;        // bytes at data
};

int getBMPdata(bmp_info *info, const char *path);
// The window's data (data_size bytes) into its pixels; what the data do not
// cover comes out black.
void bm2sync(window *win);
// Loads the picture into the window's pixels without showing it; -1 (and
// nothing changed) when it cannot be read.
int read_image_to_window(const char *path, window *win);
// Loads and shows the picture; a picture that cannot be read changes nothing.
void load_image_to_window(const char *path, window *win);
