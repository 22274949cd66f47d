// SPDX-License-Identifier: GPL-2.0-only
// Picture files: uncompressed 24-bit BMP read into a window. Only the header
// fields below are read; every picture is taken as 3 bytes a pixel (blue,
// green, red), rows top first without filler, and its pixels are taken by the
// window's width and height alone: the header's width and height are stored
// but do not shape the picture.
//
// Limits, so that no file can make the server read or allocate without bound:
// - a header whose data size (file size - data offset) exceeds
//   BMP_MAX_DATA_SIZE is refused like one whose size is not positive;
// - a picture whose data are shorter than its window needs is shown as far as
//   its data go, and the rest of the window is black, the same as the
//   zero-filled part of a buffer that a short read leaves.
#include "display/bmp.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "platform/app.h"
#include "platform/device.h"

namespace {

constexpr char log_module[] = "bmp";

enum : int {
    BMP_FILE_SIZE_AT = 2,
    BMP_DATA_OFFSET_AT = 10,
    BMP_WIDTH_AT = 18,
    BMP_HEIGHT_AT = 22,
    BMP_COLOURS_AT = 46,
    BMP_HEADER_READ = BMP_COLOURS_AT + 4,  // what is read of the header: up to its last field used
    // Sixteen full screens: far beyond any picture a window can show.
    BMP_MAX_DATA_SIZE = 16 * FRAME_BYTES,
};

// The header as far as the file has it, read in one call.
struct bmp_header {
    unsigned char bytes[BMP_HEADER_READ];
    ssize_t got;  // -1: the read failed with `error`
    int error;
};

bmp_header read_header(int fd)
{
    bmp_header header{};
    header.got = dev_pread(fd, header.bytes, sizeof header.bytes, 0);
    header.error = errno;
    return header;
}

// The little-endian field of size bytes at offset; -1 (logged) when the file
// ends before it or the read failed.
int getImageInfo(const bmp_header &header, int offset, int size)
{
    if (size < 1 || size > 4 || offset + size > BMP_HEADER_READ)
        return -1;
    if (header.got < offset + size) {
        // A file that ends early is no system error: say so rather than
        // whatever errno an earlier call left.
        errno = header.got >= 0 ? ENODATA : header.error;
        UI_LOG(LOG_SYS_ERROR, "SYS ERROR: %m");
        return -1;
    }
    unsigned value = 0;
    for (int k = size - 1; k >= 0; --k)
        value = value << 8 | header.bytes[offset + k];
    return static_cast<int>(value);
}

}  // namespace

int getBMPdata(bmp_info *info, const char *path)
{
    // A FIFO or device node planted in the picture's place cannot hold the server up.
    const device_handle file(dev_open_file(path, O_RDONLY, DEV_FILE_REGULAR));
    if (file.fd < 0) {
        UI_LOG(LOG_INFO, "open %s failed! %m", path);
        return -1;
    }
    const bmp_header header = read_header(file.fd);
    const int offset = getImageInfo(header, BMP_DATA_OFFSET_AT, 4);
    if (offset < 0) {
        trace_printf(TRACE_OUT | TRACE_FAULT, "get image info failed!");
        return -1;
    }
    const struct {
        int at;
        int *field;
    } fields[] = {
        {BMP_WIDTH_AT, &info->width},
        {BMP_HEIGHT_AT, &info->height},
        {BMP_FILE_SIZE_AT, &info->file_size},
        {BMP_COLOURS_AT, &info->colours},
    };
    for (const auto &f : fields) {
        *f.field = getImageInfo(header, f.at, 4);
        if (*f.field < 0) {
            UI_LOG(LOG_INFO, "get image info failed!");
            return -1;
        }
    }
    const int size = info->file_size - offset;
    if (size <= 0 || size > BMP_MAX_DATA_SIZE) {
        UI_LOG(LOG_INFO, "bitmap size out of range");
        return -1;
    }
    auto *data = static_cast<unsigned char *>(malloc(size));
    const ssize_t got = data ? dev_pread(file.fd, data, size, offset) : -1;
    // One byte is enough: the rest of the buffer is zero.
    if (got <= 0) {
        UI_LOG(LOG_SYS_ERROR, "SYS ERROR: %m");
        free(data);
        return -1;
    }
    memset(data + got, 0, static_cast<size_t>(size - got));
    info->data = data;
    info->data_size = size;
    return 0;
}

void bm2sync(window *win)
{
    const int count = win->width * win->height;
    const int whole = std::min(count, std::max(win->data_size, 0) / 3);
    const unsigned char *p = win->data;
    for (int i = 0; i < whole; ++i, p += 3)
        win->pixels[i] = p[0] | p[1] << 8 | p[2] << 16;
    std::fill(win->pixels + whole, win->pixels + count, COLOUR_BLACK);
}

namespace {

// Whether converting the window's data would give the pixels it holds: the
// data and the pixels are those of the last conversion.
bool converted_before(const picture_conversion &last, const window *win)
{
    const size_t count = static_cast<size_t>(win->width) * static_cast<size_t>(win->height);
    return last.data.size() == static_cast<size_t>(win->data_size) && last.pixels.size() == count &&
           std::equal(last.data.begin(), last.data.end(), win->data) &&
           std::equal(last.pixels.begin(), last.pixels.end(), win->pixels);
}

void convert(window *win, picture_conversion *last)
{
    if (last && converted_before(*last, win))
        return;
    bm2sync(win);
    if (last) {
        last->data.assign(win->data, win->data + win->data_size);
        last->pixels.assign(win->pixels, win->pixels + win->width * win->height);
    }
}

}  // namespace

int read_image_to_window(const char *path, window *win, picture_conversion *last)
{
    bmp_info info{};
    if (getBMPdata(&info, path) < 0)
        return -1;
    win->data = info.data;
    win->data_size = info.data_size;
    convert(win, last);
    win->data = nullptr;
    win->data_size = 0;
    free(info.data);
    return 0;
}

void load_image_to_window(const char *path, window *win, picture_conversion *last)
{
    if (read_image_to_window(path, win, last) == 0)
        show_window(win);
}
