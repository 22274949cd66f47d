// SPDX-License-Identifier: GPL-2.0-only
// Picture files: what a good file shows where, and every refusal with its
// messages, its stream, the window left as it was and the file closed.
#include <dirent.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "display/bmp.h"
#include "display/frames_test.h"
#include "display/vk_window.h"

using namespace frames_test;

namespace {

// A colour for every pixel index that tells them apart and is never black.
colour test_colour(int i) { return 0x400000u | (colour(i & 0xFF) << 8) | colour((i >> 8) * 16 + 8); }

// Entry i holds test_colour(i), so a pixel that lands in the wrong place gives itself away. Among
// the first 256 the green byte, i & 0xFF, is enough to tell them apart.
std::vector<colour> test_pixels(int n)
{
    std::vector<colour> v(n);
    for (int i = 0; i < n; ++i)
        v[i] = test_colour(i);
    return v;
}

// The entries counted include ".", ".." and the descriptor that opendir itself holds, so the
// number means something only when compared with another call.
int open_descriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d))
        ++n;
    closedir(d);
    return n;
}

class BmpTest : public FramesFixture {
protected:
    // Tests write pictures here, while the loader is given names such as MUTE_BMP; both have to
    // lead to the same file.
    std::string icon_path(const char *name) { return term().path(std::string("usr/etc/icon/") + name); }
    // Window pixel (i, j) on the frame.
    rgb shown(const window *win, int i, int j)
    {
        sync_fb();
        // win->top counts rows up from the bottom of the screen and frame rows count down from the
        // top, hence 127 - top. Root, with its top at 127, has its row 0 on frame row 0.
        return pixel(term().panel().frame, win->x + j, 127 - win->top + i);
    }
};

TEST_F(BmpTest, FullScreenPictureFillsRootFirstStoredPixelAtTopLeft)
{
    write_file(icon_path("test.bmp"), bmp_file(160, 128, test_pixels(160 * 128)));
    bmp_info info{};
    ASSERT_EQ(getBMPdata(&info, ICON_DIR "test.bmp"), 0);
    EXPECT_EQ(info.width, 160);
    EXPECT_EQ(info.height, 128);
    // 54 header bytes and 160 * 128 * 3 = 61440 bytes of pixels, 61494 in all.
    EXPECT_EQ(info.file_size, 54 + FRAME_BYTES);
    EXPECT_EQ(info.colours, 0);
    EXPECT_EQ(info.data_size, FRAME_BYTES);
    // The pixel buffer is left to the caller of getBMPdata, who releases it with free.
    free(info.data);

    load_image_to_window(ICON_DIR "test.bmp", root);
    // File order and window order are compared index by index. A BMP with a positive height
    // normally stores its bottom row first, so this also pins down that the loader does not flip
    // the rows.
    for (int i = 0; i < 160 * 128; ++i)
        ASSERT_EQ(root->pixels[i], test_colour(i)) << "pixel " << i;
    EXPECT_EQ(shown(root, 0, 0), fb_colour(test_colour(0)));
    EXPECT_EQ(shown(root, 127, 159), fb_colour(test_colour(160 * 128 - 1)));
    EXPECT_EQ(root->data, nullptr);
}

TEST_F(BmpTest, IconFirstStoredPixelAtItsTopLeftWhateverTheHeaderDimensions)
{
    // The pixels are taken by the window's size alone: a header saying 8 x 32
    // changes nothing for a 16 x 16 window.
    for (auto [w, h] : {std::pair{16, 16}, std::pair{8, 32}}) {
        // Both headers describe 256 pixels, so the amount of data is the same and only the stated
        // shape differs.
        write_file(icon_path("mute.bmp"), bmp_file(w, h, test_pixels(256)));
        load_image_to_window(MUTE_BMP, mute_window);
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ(mute_window->pixels[i], test_colour(i)) << w << "x" << h << " pixel " << i;
        EXPECT_EQ(shown(mute_window, 0, 0), fb_colour(test_colour(0)));
        // A fixed place on the frame: a 16-pixel icon at the right edge starts at column 160 - 16
        // = 144. shown() alone would follow the window if it moved.
        EXPECT_EQ(pixel(term().panel().frame, 144, 0), fb_colour(test_colour(0)));
        EXPECT_EQ(shown(mute_window, 15, 15), fb_colour(test_colour(255)));
    }
}

// Data shorter than the window needs: shown as far as they go, the rest black,
// whether the header says so or the file just ends early.
TEST_F(BmpTest, ShortDataShownAsFarAsItGoes)
{
    // clang-format off
    struct {
        const char *what;
        // data_bytes is what stays after the 54-byte header, size_field what the header claims for
        // the whole file. 31 bytes are ten pixels of three bytes and one byte over; 30 are ten
        // exactly, where the header promises 16 * 16 * 3 = 768.
        int data_bytes, size_field;
    } cases[] = {
        {"header size matches the data, a partial pixel at the end", 31, 54 + 31},
        {"file ends before its header size", 30, 54 + 768},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> file = bmp_file(16, 16, test_pixels(256));
        file.resize(54 + c.data_bytes);
        put32(file, 2, c.size_field);
        write_file(icon_path("mute.bmp"), file);
        load_image_to_window(MUTE_BMP, mute_window);
        // Both cases give ten whole pixels, indexes 0 to 9; the odd 31st byte must not colour
        // pixel 10.
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ(mute_window->pixels[i], i < 10 ? test_colour(i) : COLOUR_BLACK) << "pixel " << i;
    }
}

// One expected line on standard error. The message only has to occur after "): " on that line, so
// for "SYS ERROR: " the text that follows is not checked.
struct log_line {
    int level;
    const char *function;
    const char *message;
};

// One way to spoil a good 16 x 16 picture and what must be heard of it. The offsets used in the
// table are BMP header fields: 2 the file size, 10 the data offset, 22 the height, 46 the palette
// count.
struct refusal {
    const char *what;
    void (*spoil)(std::vector<uint8_t> &file);  // null: no file at all
    std::vector<log_line> logs;
    const char *out;  // what standard output gets
};

// clang-format off
const refusal refusals[] = {
    {"size field equal to the data offset", [](auto &f) { put32(f, 2, 54); },
     {{4, "getBMPdata", "bitmap size out of range"}}, ""},
    {"size field below the data offset", [](auto &f) { put32(f, 2, 40); },
     {{4, "getBMPdata", "bitmap size out of range"}}, ""},
    {"absurd size field", [](auto &f) { put32(f, 2, 0x7FFFFFFF); },
     {{4, "getBMPdata", "bitmap size out of range"}}, ""},
    {"64 MiB of data", [](auto &f) { put32(f, 2, 54 + (64 << 20)); },
     {{4, "getBMPdata", "bitmap size out of range"}}, ""},
    {"negative height (stored top-down)", [](auto &f) { put32(f, 22, -16); },
     {{4, "getBMPdata", "get image info failed!"}}, ""},
    {"negative palette count", [](auto &f) { put32(f, 46, -1); },
     {{4, "getBMPdata", "get image info failed!"}}, ""},
    {"negative data offset", [](auto &f) { put32(f, 10, -54); }, {}, "get image info failed!"},
    {"file ends inside the width", [](auto &f) { f.resize(20); },
     {{1, "getImageInfo", "SYS ERROR: "}, {4, "getBMPdata", "get image info failed!"}}, ""},
    {"file ends inside the data offset", [](auto &f) { f.resize(12); },
     {{1, "getImageInfo", "SYS ERROR: "}}, "get image info failed!"},
    {"no data after the header", [](auto &f) { f.resize(54); }, {{1, "getBMPdata", "SYS ERROR: "}}, ""},
    {"missing file", nullptr,
     {{4, "getBMPdata", "open /usr/etc/icon/mute.bmp failed! No such file or directory"}}, ""},
};
// clang-format on

TEST_F(BmpTest, RefusedPictureLeavesWindowAndScreenAsTheyWere)
{
    const std::regex log_of_bmp(R"(L\d \w+ \((bmp):\d+\))");
    for (const refusal &c : refusals) {
        SCOPED_TRACE(c.what);
        // Each case begins with a good picture on the screen, so a refusal that cleared the window
        // would show as a difference.
        write_file(icon_path("mute.bmp"), bmp_file(16, 16, test_pixels(256)));
        load_image_to_window(MUTE_BMP, mute_window);
        const std::vector<colour> before(mute_window->pixels, mute_window->pixels + 256);
        sync_fb();
        const emu::Frame frame_before = term().panel().frame;

        std::vector<uint8_t> file = bmp_file(16, 16, test_pixels(256));
        if (c.spoil) {
            c.spoil(file);
            write_file(icon_path("mute.bmp"), file);
        } else {
            std::remove(icon_path("mute.bmp").c_str());
        }
        // Output gathers over the cases, so only what comes after these offsets belongs to this
        // one.
        const size_t out_at = output().out().size(), err_at = output().err().size();
        const int descriptors = open_descriptors();
        load_image_to_window(MUTE_BMP, mute_window);
        sync_fb();

        EXPECT_EQ(open_descriptors(), descriptors) << "the file is closed";
        EXPECT_EQ(std::vector<colour>(mute_window->pixels, mute_window->pixels + 256), before);
        EXPECT_TRUE(term().panel().frame == frame_before);
        EXPECT_EQ(output().out().substr(out_at), c.out);
        const std::string err = output().err().substr(err_at);
        // The search moves on past each line found, so the messages have to come in the table's
        // order.
        size_t at = 0;
        for (const log_line &l : c.logs) {
            const std::string head = "L" + std::to_string(l.level) + " " + l.function + " (bmp:";
            at = err.find(head, at);
            ASSERT_NE(at, std::string::npos) << "no " << head << " in:\n" << err;
            const size_t end = err.find('\n', at);
            EXPECT_NE(err.substr(at, end - at).find(std::string("): ") + l.message), std::string::npos)
                << err.substr(at, end - at);
            at = end;
        }
        // Finding the listed lines does not rule out others, so the lines from bmp are counted
        // too, whatever their level or function.
        const auto bmp_lines =
            std::distance(std::sregex_iterator(err.begin(), err.end(), log_of_bmp), std::sregex_iterator());
        EXPECT_EQ(bmp_lines, static_cast<long>(c.logs.size())) << err;
    }
}

}  // namespace
