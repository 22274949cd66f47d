// SPDX-License-Identifier: GPL-2.0-only
// Picture files whose headers lie (size field smaller or larger than the
// file, negative and huge widths, heights and offsets) and files cut short,
// placed in usr/etc/icon/ and loaded the ways the server loads them: the
// start-up picture, the wallpaper command, the mute and call icons of "B",
// and the title bar at every redraw; also a directory, a FIFO and a device
// node in a picture's place. Each case runs in a process of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "display/vk_window.h"
#include "support/bad_input.h"

namespace {

using namespace badinput_test;

enum class Answer { Shown, Refused };
enum class Stream { Err, Out };

struct Picture {
    const char *name;
    std::string file;  // the bytes of the file
    Answer answer;
    const char *message;  // what the refusal prints
    Stream stream = Stream::Err;
    enum Kind { File, Missing, Directory, Fifo, DeviceNode } kind = File;
};

// gtest names each case by it.
void PrintTo(const Picture &p, std::ostream *os) { *os << p.name; }

void put32(std::string &s, size_t at, uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        s[at + k] = static_cast<char>(v >> (8 * k));
}

uint32_t get32(const std::string &s, size_t at)
{
    uint32_t v = 0;
    for (int k = 3; k >= 0; --k)
        v = v << 8 | static_cast<unsigned char>(s[at + k]);
    return v;
}

constexpr uint32_t SCREEN_DATA = 160 * 128 * 3;

// A picture file: the header fields as given, then data_len bytes of a
// pattern that is never zero from the data offset on; cut to cut bytes.
std::string bmp(uint32_t file_size, uint32_t offset, uint32_t width, uint32_t height, uint32_t colours,
                size_t data_len, size_t cut = std::string::npos)
{
    std::string s(54, '\0');
    s[0] = 'B';
    s[1] = 'M';
    put32(s, 2, file_size);
    put32(s, 10, offset);
    put32(s, 14, 40);
    put32(s, 18, width);
    put32(s, 22, height);
    s[26] = 1;
    s[28] = 24;
    put32(s, 46, colours);
    if (offset >= 54 && offset < 4096)
        s.resize(offset, '\xee');
    for (size_t k = 0; k < data_len; ++k)
        s += static_cast<char>((k * 7 + 1) % 251 + 1);
    return s.substr(0, cut);
}

std::string sound(uint32_t data_len = SCREEN_DATA) { return bmp(54 + data_len, 54, 160, 128, 0, data_len); }

const Picture pictures[] = {
    {"sound", sound(), Answer::Shown, ""},
    {"size_field_at_the_data_offset", bmp(54, 54, 160, 128, 0, SCREEN_DATA), Answer::Refused,
     "bitmap size out of range"},
    {"size_field_below_the_data_offset", bmp(20, 54, 160, 128, 0, SCREEN_DATA), Answer::Refused,
     "bitmap size out of range"},
    {"size_field_past_the_end_of_the_file", bmp(54 + SCREEN_DATA, 54, 160, 128, 0, 100), Answer::Shown, ""},
    {"size_field_short_of_the_data", bmp(54 + 300, 54, 160, 128, 0, SCREEN_DATA), Answer::Shown, ""},
    {"size_field_of_sixteen_screens", bmp(54 + 16 * SCREEN_DATA, 54, 160, 128, 0, SCREEN_DATA), Answer::Shown,
     ""},
    {"size_field_past_sixteen_screens", bmp(55 + 16 * SCREEN_DATA, 54, 160, 128, 0, SCREEN_DATA),
     Answer::Refused, "bitmap size out of range"},
    {"size_field_negative", bmp(0x80000000u, 54, 160, 128, 0, SCREEN_DATA), Answer::Refused,
     "get image info failed!"},
    {"one_data_byte", bmp(55, 54, 160, 128, 0, 1), Answer::Shown, ""},
    {"negative_width", bmp(54 + SCREEN_DATA, 54, 0xffffff60u, 128, 0, SCREEN_DATA), Answer::Refused,
     "get image info failed!"},
    {"negative_height", bmp(54 + SCREEN_DATA, 54, 160, 0xffffff80u, 0, SCREEN_DATA), Answer::Refused,
     "get image info failed!"},
    {"negative_colour_count", bmp(54 + SCREEN_DATA, 54, 160, 128, 0xffffffffu, SCREEN_DATA), Answer::Refused,
     "get image info failed!"},
    {"huge_width_and_height", bmp(54 + SCREEN_DATA, 54, 0x7fffffffu, 0x7fffffffu, 0x7fffffffu, SCREEN_DATA),
     Answer::Shown, ""},
    {"negative_data_offset", bmp(54 + SCREEN_DATA, 0x80000000u, 160, 128, 0, SCREEN_DATA), Answer::Refused,
     "get image info failed!", Stream::Out},
    {"huge_data_offset", bmp(0x7fff1000u, 0x7fff0000u, 160, 128, 0, 100), Answer::Refused, "SYS ERROR"},
    {"data_offset_past_the_end_of_the_file", bmp(1200, 200, 160, 128, 0, 0, 100), Answer::Refused,
     "SYS ERROR"},
    {"cut_in_the_header", bmp(54 + SCREEN_DATA, 54, 160, 128, 0, SCREEN_DATA, 30), Answer::Refused,
     "get image info failed!"},
    {"shorter_than_the_offset_field", bmp(54 + SCREEN_DATA, 54, 160, 128, 0, 0, 12), Answer::Refused,
     "get image info failed!", Stream::Out},
    {"empty", "", Answer::Refused, "get image info failed!", Stream::Out},
    {"missing", "", Answer::Refused, "failed! No such file or directory", Stream::Err, Picture::Missing},
    {"a_directory", "", Answer::Refused, "failed! Is a directory", Stream::Err, Picture::Directory},
    // Without a writer the open of a FIFO would wait for one for ever.
    {"a_fifo", "", Answer::Refused, "failed! No such device or address", Stream::Err, Picture::Fifo},
    {"a_device_node", "", Answer::Refused, "failed! No such device or address", Stream::Err,
     Picture::DeviceNode},
};

// What the window holds after the file has been shown in it: the file's
// bytes from the data offset, as many as the size field claims and the file
// has, three to a pixel; black where they give no whole pixel.
std::vector<colour> shown_pixels(const std::string &file, int count)
{
    const uint32_t offset = get32(file, 10);
    const uint32_t size = get32(file, 2) - offset;
    std::string data(size, '\0');
    if (offset < file.size())
        file.copy(data.data(), std::min<size_t>(size, file.size() - offset), offset);
    const int whole = std::min<int>(count, static_cast<int>(size / 3));
    std::vector<colour> pixels(count, COLOUR_BLACK);
    for (int i = 0; i < whole; ++i) {
        const auto *p = reinterpret_cast<const unsigned char *>(data.data() + 3 * i);
        pixels[i] = p[0] | p[1] << 8 | p[2] << 16;
    }
    return pixels;
}

std::vector<colour> pixels_of(const window *win)
{
    return {win->pixels, win->pixels + win->width * win->height};
}

class Pictures : public BadInput, public ::testing::WithParamInterface<Picture> {
protected:
    Pictures() { start_server = false; }

    std::string icon(const char *name) { return term().path(std::string("usr/etc/icon/") + name); }

    void install(const char *name)
    {
        const std::string path = icon(name);
        std::filesystem::remove_all(path);
        const Picture &p = GetParam();
        if (p.kind == Picture::Directory)
            mkdir(path.c_str(), 0755);
        else if (p.kind == Picture::Fifo)
            mkfifo(path.c_str(), 0644);
        else if (p.kind == Picture::DeviceNode)
            std::filesystem::create_symlink("/dev/zero", path);
        else if (p.kind == Picture::File)
            std::ofstream(path, std::ios::binary) << p.file;
    }
    // Puts the picture in place of name, has the server load it, and checks
    // the window: the picture, or what it held before.
    void expect_loaded(const char *name, window *win, const std::function<void()> &load)
    {
        SCOPED_TRACE(name);
        const std::vector<colour> before = pixels_of(win);
        const size_t err_seen = err().size(), out_seen = out().size();
        install(name);
        load();
        check(win, before, err().substr(err_seen), out().substr(out_seen));
    }
    void check(const window *win, const std::vector<colour> &before, const std::string &err_new,
               const std::string &out_new)
    {
        const Picture &p = GetParam();
        const int count = win->width * win->height;
        if (p.answer == Answer::Shown) {
            EXPECT_TRUE(pixels_of(win) == shown_pixels(p.file, count)) << "the picture's pixels";
            return;
        }
        EXPECT_TRUE(pixels_of(win) == before) << "the window keeps what it held";
        EXPECT_NE((p.stream == Stream::Err ? err_new : out_new).find(p.message), std::string::npos)
            << "stderr: " << err_new << "\nstdout: " << out_new;
    }
};

TEST_P(Pictures, AreShownAsFarAsTheyGoOrRefused)
{
    install("startup.bmp");
    uisvr_init();
    pump();
    check(root, std::vector<colour>(SCREEN_WIDTH * SCREEN_HEIGHT, COLOUR_NONE), err(), out());
    open_client();

    const std::string assets = UISVR_SOURCE_DIR "/assets/icon/";
    for (const char *name : {"wallpaper.bmp", "title.bmp", "mute.bmp", "call.bmp"})
        std::filesystem::copy_file(assets + name, icon(name),
                                   std::filesystem::copy_options::overwrite_existing);
    send('W');
    expect_loaded("wallpaper.bmp", root, [&] { send('W'); });
    expect_loaded("title.bmp", title_window, [&] { send('T', "disp\n<MTitle\n"); });
    send('B', "\x02\x01");
    expect_loaded("mute.bmp", mute_window, [&] { send('B', "\x02\x01"); });
    send('B', "\x04\x01");
    expect_loaded("call.bmp", pending_window, [&] { send('B', "\x04\x01"); });
    expect_serves_page();
}

INSTANTIATE_TEST_SUITE_P(BadInput, Pictures, ::testing::ValuesIn(pictures),
                         [](const ::testing::TestParamInfo<Picture> &p) {
                             return std::string(p.param.name);
                         });

}  // namespace
