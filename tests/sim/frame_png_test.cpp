// SPDX-License-Identifier: GPL-2.0-only
// Frames as PNG pictures: the channel expansion and the way back; a frame
// cut out of a screenshot (a PPM of a larger screen) that shows it alone.
#include <png.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "emu/frame_png.h"
#include "support/harness.h"

namespace {

// Frames with known bytes are written and read back through the emu functions, and inputs with a
// single defect check what those functions refuse. pattern() supplies a frame in which shifted
// bytes or rows show up, and screen_with() draws it into a larger screen for frame_in_screen().
// The PNG writer is also checked against libpng's own decoder, so that a mistake shared by writer
// and reader cannot hide. Frame bytes are 6-bit channel values, three to a pixel, 160 pixels to a
// row.
emu::Frame pattern()
{
    emu::Frame frame{};
    // Steps of 7 reach all 64 values within 64 bytes, as 7 and 64 share no factor. i / 480 is the
    // row, and it makes the rows start at 0, 33, 2, 35 and so on; without it every second row
    // would be the same.
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<uint8_t>((i * 7 + i / 480) % 64);
    return frame;
}

TEST(FramePng, FileRoundTripKeepsEverySixBitValue)
{
    test::TempDir dir;
    emu::Frame frame = pattern();
    ASSERT_TRUE(emu::write_frame_png(frame, dir.path + "/f.png"));
    emu::Frame back{};
    ASSERT_TRUE(emu::read_frame_png(dir.path + "/f.png", back));
    EXPECT_EQ(back, frame);
}

TEST(FramePng, ChannelsAreExpandedToEightBits)
{
    emu::Frame frame{};
    const uint8_t values[] = {0, 1, 16, 32, 62, 63};
    // Six channels, so the values fill the first two pixels.
    for (size_t i = 0; i < std::size(values); ++i)
        frame[i] = values[i];
    std::string bytes = emu::frame_png_bytes(frame);
    ASSERT_FALSE(bytes.empty());
    // A PNG file starts with the byte 0x89, then these three letters.
    EXPECT_EQ(bytes.substr(1, 3), "PNG");

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()));
    EXPECT_EQ(image.width, 160u);
    EXPECT_EQ(image.height, 128u);
    // Set after the begin call, which fills in the file's own format; this asks for three 8-bit
    // channels per pixel.
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr));
    // A value v becomes (v << 2) | (v >> 4), so that 63 reaches full white: 16 gives 64 + 1 = 65,
    // 62 gives 248 + 3 = 251.
    const uint8_t expanded[] = {0, 4, 65, 130, 251, 255};
    for (size_t i = 0; i < std::size(values); ++i)
        EXPECT_EQ(rgb[i], expanded[i]) << "value " << int(values[i]);
}

TEST(FramePng, ReadRejectsWhatIsNotAFramePicture)
{
    test::TempDir dir;
    emu::Frame frame{};
    EXPECT_FALSE(emu::read_frame_png(dir.path + "/missing.png", frame));
    std::ofstream(dir.path + "/junk.png") << "not a picture";
    EXPECT_FALSE(emu::read_frame_png(dir.path + "/junk.png", frame));

    // A valid PNG this time, so that only its size of 16x16 can be the reason to refuse it.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 16;
    image.height = 16;
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> small(16 * 16 * 3, 0x80);
    ASSERT_TRUE(
        png_image_write_to_file(&image, (dir.path + "/small.png").c_str(), 0, small.data(), 0, nullptr));
    EXPECT_FALSE(emu::read_frame_png(dir.path + "/small.png", frame));
}

// A screen of width x height, black but for the frame at (left, top), its
// channels widened as a screenshot widens them.
emu::Screen screen_with(const emu::Frame &frame, int width, int height, int left, int top)
{
    // The frame must fit, as nothing here checks it: left + 160 <= width and top + 128 <= height.
    emu::Screen screen{width, height, std::vector<uint8_t>(size_t(width) * height * 3, 0)};
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 160 * 3; ++x) {
            const uint8_t c = frame[size_t(y) * 160 * 3 + x];
            // x counts bytes, not pixels, so it is added after the times 3. At 20,11 in a screen
            // 200 wide the frame starts at byte (11 * 200 + 20) * 3 = 6660.
            screen.rgb[(size_t(y + top) * width + left) * 3 + x] = uint8_t((c << 2) | (c >> 4));
        }
    return screen;
}

void write_ppm(const std::string &path, const std::string &header, const std::vector<uint8_t> &rgb)
{
    // The header goes out exactly as given, malformed or not. The temporary stream closes at the
    // end of the statement, so the file is complete when it is read.
    std::ofstream(path, std::ios::binary) << header << std::string(rgb.begin(), rgb.end());
}

TEST(FramePng, TheFrameIsCutOutOfAScreenThatShowsItAlone)
{
    const emu::Frame frame = pattern();
    struct Case {
        const char *name;
        int left, top;            // where it is drawn
        int look_left, look_top;  // and looked for
        std::function<void(emu::Screen &)> change;
        const char *why;  // empty: the frame comes back whole
    } cases[] = {
        {"alone, in the middle", 20, 11, 20, 11, [](emu::Screen &) {}, ""},
        {"alone, at the top left", 0, 0, 0, 0, [](emu::Screen &) {}, ""},
        {"a pixel beside it", 20, 11, 20, 11, [](emu::Screen &s) { s.rgb[(11 * 200 + 19) * 3 + 2] = 1; },
         "1 pixels around the frame are not black"},
        {"a channel that no 6-bit value gives", 20, 11, 20, 11,
         [](emu::Screen &s) { s.rgb[(11 * 200 + 20) * 3] = 2; },
         "1 channels of the frame are no 6-bit values widened"},
        {"looked for a pixel too far right", 20, 11, 41, 11, [](emu::Screen &) {},
         "the frame at 41,11 does not fit a screen of 200x150"},
    };
    // Each failing row has one defect. Pixel 19 touches the left edge of a frame at 20; a channel
    // of 2 has its upper six bits 0, which widen to 0 and not 2; and 41 + 160 = 201 is one pixel
    // more than the screen has.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        emu::Screen screen = screen_with(frame, 200, 150, c.left, c.top);
        c.change(screen);
        emu::Frame back{};
        std::string why;
        // An empty why in the table also stands for expected success.
        EXPECT_EQ(emu::frame_in_screen(screen, c.look_left, c.look_top, back, why), *c.why == '\0');
        EXPECT_EQ(why, c.why);
        if (*c.why == '\0') {
            EXPECT_EQ(back, frame);
        }
    }
}

// qemu's screendump: "P6", the size, 255, one blank, the pixels; a header may
// hold comments. Anything else is refused, whatever its size says.
TEST(FramePng, AScreenIsReadFromABinaryPpmOfEightBitChannels)
{
    test::TempDir dir;
    const std::vector<uint8_t> pixels = {1, 2, 3, 4, 5, 6};
    struct Case {
        const char *header;
        size_t bytes;
        bool read;
    } cases[] = {
        {"P6\n2 1\n255\n", 6, true},
        {"P6\n# a comment\n2 1 255 ", 6, true},
        {"P6\n2 1\n255\n", 5, false},
        {"P6\n2 1\n65535\n", 6, false},
        {"P3\n2 1\n255\n", 6, false},
        {"P6\n2 1\n255", 0, false},
        // 65536 x 65536 x 3 bytes wrap to none in a 32-bit count.
        {"P6\n65536 65536\n255\n", 0, false},
    };
    // A 2x1 picture needs 6 bytes, so 5 is one short. The header ending in "255" lacks the blank
    // that must follow it.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        write_ppm(dir.path + "/s.ppm", c.header,
                  std::vector<uint8_t>(pixels.begin(), pixels.begin() + c.bytes));
        emu::Screen screen;
        std::string why;
        EXPECT_EQ(emu::read_ppm(dir.path + "/s.ppm", screen, why), c.read) << why;
        if (c.read) {
            EXPECT_EQ(screen.width, 2);
            EXPECT_EQ(screen.height, 1);
            EXPECT_EQ(screen.rgb, pixels);
        }
    }
    emu::Screen screen;
    std::string why;
    EXPECT_FALSE(emu::read_ppm(dir.path + "/missing.ppm", screen, why));
    // A file that cannot be opened gets the same message as one with the wrong contents.
    EXPECT_EQ(why, dir.path + "/missing.ppm: not a binary PPM");
}

}  // namespace
