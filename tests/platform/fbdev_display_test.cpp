// SPDX-License-Identifier: GPL-2.0-only
// The display on fbdev, the server in-process: a plain file stands for the
// frame buffer's memory (mapped as the kernel's would be) and this program's
// ioctl answers the frame buffer's requests for that file as a driver does,
// or ENODEV once the device is gone (its driver unbound: the mapping stays,
// only the requests tell). Every other descriptor's requests go to the
// kernel.
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

#include <gmock/gmock.h>

#include "board_fixture.h"
#include "display/window.h"

namespace {

// A 176 x 144 XRGB8888 screen with 32 bytes of padding a line: the frame
// centred at 8,8.
constexpr int kWidth = 176, kHeight = 144, kLeft = 8, kTop = 8;
constexpr size_t kLine = kWidth * 4 + 32;

struct FakeFb {
    ino_t inode = 0;  // of the file standing for the device
    bool gone = false;
} fake;

bool is_fake(int fd)
{
    struct stat st;
    return fake.inode && fstat(fd, &st) == 0 && st.st_ino == fake.inode;
}

int fake_ioctl(unsigned long request, void *arg)
{
    if (fake.gone) {
        errno = ENODEV;
        return -1;
    }
    if (request == FBIOGET_VSCREENINFO) {
        fb_var_screeninfo var{};
        var.xres = var.xres_virtual = kWidth;
        var.yres = var.yres_virtual = kHeight;
        var.bits_per_pixel = 32;
        var.red = {16, 8, 0};
        var.green = {8, 8, 0};
        var.blue = {0, 8, 0};
        *static_cast<fb_var_screeninfo *>(arg) = var;
    } else if (request == FBIOGET_FSCREENINFO) {
        fb_fix_screeninfo fix{};
        std::strcpy(fix.id, "fakefb");
        fix.type = FB_TYPE_PACKED_PIXELS;
        fix.visual = FB_VISUAL_TRUECOLOR;
        fix.line_length = kLine;
        fix.smem_len = kLine * kHeight;
        *static_cast<fb_fix_screeninfo *>(arg) = fix;
    } else if (request != FBIOBLANK) {
        errno = ENOTTY;
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    if (is_fake(fd))
        return fake_ioctl(request, arg);
    return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}

namespace {

using board_test::BoardFixture;
using ::testing::HasSubstr;

class FbdevDisplay : public BoardFixture {
protected:
    FbdevDisplay() { app_options = {"--display", "fb:/dev/fb0", "--display-place", "centre"}; }
    void SetUp() override
    {
        BoardFixture::SetUp();
        write_file("dev/fb0", std::string(kLine * kHeight, '\x55'));
        struct stat st;
        ASSERT_EQ(stat(path("dev/fb0").c_str(), &st), 0);
        fake = {st.st_ino, false};
    }
    void TearDown() override
    {
        BoardFixture::TearDown();
        fake = {};
    }

    // The screen as the server left it in the device's memory.
    std::string screen()
    {
        std::ifstream in(path("dev/fb0"), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Where the screen is not the server's frame widened to 8-bit channels
    // at its place and black around it; empty if nowhere.
    std::string screen_differs()
    {
        const std::string s = screen();
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const bool inside = x >= kLeft && x < kLeft + 160 && y >= kTop && y < kTop + 128;
                for (int c = 0; c < 3; ++c) {
                    const unsigned char six = inside ? shadow_fb[((y - kTop) * 160 + x - kLeft) * 3 + c] : 0;
                    const auto want = static_cast<unsigned char>((six << 2) | (six >> 4));
                    // XRGB8888 in memory: blue, green, red, unused.
                    const auto got = static_cast<unsigned char>(s[y * kLine + x * 4 + 2 - c]);
                    if (got != want)
                        return "pixel " + std::to_string(x) + "," + std::to_string(y) + " channel " +
                               std::to_string(c) + ": " + std::to_string(got) + ", not " +
                               std::to_string(want);
                }
            }
        return {};
    }
};

// The start finds the screen and clears it; each frame is the server's own,
// widened, in the middle of the screen.
TEST_F(FbdevDisplay, TheFramesLandInTheMappedMemoryAtTheirPlace)
{
    start();
    EXPECT_EQ(
        printed_count("display fb:/dev/fb0: \"fakefb\" 176x144, XRGB8888, 736 bytes a line, the frame at "
                      "8,8 (centred)"),
        1)
        << printed();
    EXPECT_EQ(screen_differs(), "");
    auto client = connect();
    request(*client, 'T', "disp\n<MOn the frame buffer\n");
    EXPECT_EQ(screen_differs(), "");
    EXPECT_TRUE(term().requests("glcd").empty()) << "the terminal's display is not used";
}

// Gone while the server runs: the memory is still mapped, so only a request
// to the device can tell. The next frame says so once, the frames after it
// fail quietly, and clients and keys are served on.
TEST_F(FbdevDisplay, AFrameBufferThatGoesAwayIsSaidOnceAndTheRestGoesOn)
{
    start();
    auto client = connect();
    fake.gone = true;
    request(*client, 'T', "disp\n<MNo screen\n");
    request(*client, 'i', "disp\n<MStill no screen\n<i1\n<M\n");
    const std::string gone = "FAILED: display fb:/dev/fb0: the device is gone: nothing is shown from now on";
    EXPECT_EQ(printed_count(gone), 1) << printed();
    EXPECT_THAT(printed(), HasSubstr("write oled failed: No such device"));
    key(0x22);
    EXPECT_EQ(client->packets(), (std::vector<test::Packet>{{'K', "0"}})) << "the keys go on";
}

}  // namespace
