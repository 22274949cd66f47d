// SPDX-License-Identifier: GPL-2.0-only
// Frames as PNG pictures: the channel expansion and the way back.
#include <png.h>

#include <filesystem>
#include <fstream>

#include "emu/frame_png.h"
#include "support/harness.h"

namespace {

// Checks that a frame of six-bit channel values survives being written as a PNG and read back,
// that the picture carries them widened to eight bits, and that unsuitable files are refused. The
// pattern steps by 7, which shares no factor with 64, so 64 neighbouring bytes take all 64 values;
// the i / 480 term adds one per 480 bytes, so byte 480 holds (3360 + 1) % 64 = 33.
emu::Frame pattern()
{
    emu::Frame frame{};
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
    for (size_t i = 0; i < std::size(values); ++i)
        frame[i] = values[i];
    std::string bytes = emu::frame_png_bytes(frame);
    ASSERT_FALSE(bytes.empty());
    // Byte 0 of the PNG signature is not a letter, so the name starts at 1.
    EXPECT_EQ(bytes.substr(1, 3), "PNG");

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()));
    EXPECT_EQ(image.width, 160u);
    EXPECT_EQ(image.height, 128u);
    // Set before PNG_IMAGE_SIZE, which computes the buffer size from the format.
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr));
    // These equal v << 2 | v >> 4: 16 gives 64 | 1 = 65, and 63 reaches the full 255.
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

    // A well-formed PNG, so the refusal comes from its content and not from a decoding error.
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

}  // namespace
