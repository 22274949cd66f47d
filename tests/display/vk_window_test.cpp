// SPDX-License-Identifier: GPL-2.0-only
// The display start-up, the title bar's text and oled_refresh: the driver
// requests, the traces and which parts of the screen a refresh redraws.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "display/frames_test.h"
#include "display/vk_window.h"

using namespace frames_test;

namespace {

class VkWindowTest : public FramesFixture {
protected:
    // oled_refresh of a page of the focus, with what it wrote on stderr.
    std::string refresh(const char *text, int mode)
    {
        const size_t at = output().err().size();
        refresh_page(text, nullptr, mode);
        return output().err().substr(at);
    }
};

TEST_F(VkWindowTest, StartUpSendsTheSettingsThenTheStartupPicture)
{
    const std::vector<emu::DeviceRequest> glcd = term().requests("glcd");
    struct want {
        uint32_t op, request;
        std::vector<int32_t> ints;
    };
    const want sequence[] = {
        {1, 161, {0, 127, 0, 159}}, {1, 8, {0}}, {1, 161, {0, 159, 0, 127}}, {1, 8, {0}}, {2, 12, {}},
    };
    ASSERT_GE(glcd.size(), std::size(sequence) + 1);
    for (size_t k = 0; k < std::size(sequence); ++k) {
        EXPECT_EQ(glcd[k].op, sequence[k].op) << "request " << k;
        EXPECT_EQ(glcd[k].request, sequence[k].request) << "request " << k;
        EXPECT_EQ(glcd[k].ints(), sequence[k].ints) << "request " << k;
    }
    EXPECT_EQ(glcd[2].op, 1u);
    EXPECT_EQ(glcd[4].value, 1);
    EXPECT_EQ(glcd[5].op, 3u);
    EXPECT_EQ(glcd[5].payload.size(), size_t(FRAME_BYTES));

    const emu::Frame f = term().panel().frame;
    const picture startup = icon("startup.bmp");
    for (int r = 0; r < 128; ++r)
        for (int x = 0; x < 160; ++x)
            ASSERT_EQ(pixel(f, x, r), startup.at(x, r)) << x << "," << r;
}

TEST_F(VkWindowTest, FixedWindowsAsTheLayoutPlacesThem)
{
    struct want {
        window *win;
        int x, y, width, height;
        colour bg, fg;
        window *parent;
        const char *name;
        int own_pixels;
    };
    const want windows[] = {
        {root, 0, 0, 160, 128, COLOUR_NONE, COLOUR_NONE, nullptr, "root", 0},
        {title_window, 0, 110, 160, 18, COLOUR_NONE, COLOUR_BLACK, nullptr, "title", 1},
        {mute_window, 144, 112, 16, 16, COLOUR_NONE, COLOUR_NONE, title_window, "mute", 0},
        {vol_window, 44, 48, 72, 18, 0x654321, COLOUR_NONE, root, "vol", 0},
        {pending_window, 128, 112, 16, 16, COLOUR_NONE, COLOUR_NONE, title_window, "pending", 0},
    };
    for (const want &w : windows) {
        SCOPED_TRACE(w.name);
        ASSERT_NE(w.win, nullptr);
        EXPECT_EQ(w.win->x, w.x);
        EXPECT_EQ(w.win->y, w.y);
        EXPECT_EQ(w.win->width, w.width);
        EXPECT_EQ(w.win->height, w.height);
        EXPECT_EQ(w.win->bg, w.bg);
        EXPECT_EQ(w.win->fg, w.fg);
        EXPECT_EQ(w.win->parent, w.parent);
        EXPECT_STREQ(w.win->name, w.name);
        EXPECT_EQ(w.win->own_pixels, w.own_pixels);
    }
    // The volume popup starts off: a redraw draws none.
    EXPECT_EQ(refresh("disp\n<MHello\n", MODE_TEXT).find("show vol icon"), std::string::npos);
}

class VkWindowDeathTest : public VkWindowTest {
protected:
    VkWindowDeathTest() { start_server = false; }
};

// The message goes through the fixture's output capture, which the exit may
// cut short: the real binary's test checks it (Startup.MissingDisplay...).
TEST_F(VkWindowDeathTest, DisplayThatCannotBeOpenedEndsTheProcessWithStatusOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::remove(term().path("dev/glcd").c_str());
    EXPECT_EXIT(vk_windows_init(), ::testing::ExitedWithCode(1), "");
}

TEST_F(VkWindowTest, RefreshTracesAndSendsTheFrame)
{
    const uint64_t frames = term().panel().frames;
    std::string err = refresh("disp\n<MHello\n", MODE_TEXT);
    EXPECT_EQ(term().panel().frames, frames + 1);
    EXPECT_NE(err.find("vk_window:oled_refresh:"), std::string::npos) << err;
    EXPECT_NE(err.find(": sync fb\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("show vol icon"), std::string::npos) << err;

    show_vol_state = 3;  // as "B" leaves it; the command's own test is in core
    err = refresh("disp\n<MHello\n", MODE_TEXT);
    const size_t vol = err.find("oled_refresh(): show vol icon\n"), sync = err.find(": sync fb\n");
    ASSERT_NE(vol, std::string::npos) << err;
    EXPECT_LT(vol, sync) << err;
    EXPECT_EQ(pixel(term().panel().frame, 44, 62), fb_colour(0x654321));
}

TEST_F(VkWindowTest, TextThatIsNotMarkupLeavesTheScreenButThePopup)
{
    const emu::Frame before = term().panel().frame;
    refresh("<RMenu item\n", MODE_MENU);
    EXPECT_TRUE(term().panel().frame == before);

    show_vol_state = 0;  // as "B" leaves it
    refresh("<RMenu item\n", MODE_MENU);
    const emu::Frame after = term().panel().frame;
    for (int r = 0; r < 128; ++r)
        for (int x = 0; x < 160; ++x) {
            const bool popup = x >= 44 && x <= 115 && r >= 62 && r <= 79;
            if (!popup) {
                ASSERT_EQ(pixel(after, x, r), pixel(before, x, r)) << x << "," << r;
            }
        }
}

// The full-screen modes draw the page over the title bar's rows from the
// background picture; the others rebuild the title bar from its picture.
TEST_F(VkWindowTest, TitleBarRebuiltUnlessFullScreen)
{
    const struct {
        int mode;
        bool title;
    } cases[] = {
        {MODE_TEXT, true},
        {MODE_INPUT, true},
        {MODE_MASKED_INPUT, true},
        {MODE_FULL_INPUT, false},
        {MODE_FULL_MASKED_INPUT, false},
        {MODE_FULL_TEXT, false},
    };
    const picture title = icon("title.bmp");
    const picture startup = icon("startup.bmp");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        refresh("disp\n<MHello\n", c.mode);
        EXPECT_EQ(pixel(term().panel().frame, 0, 17), c.title ? title.at(0, 17) : startup.at(0, 17));
    }
}

// The title picture is read on every redraw: one rewritten in place at the
// same size, one changed in its last byte alone, and the file as it was over
// a bar whose pixels were changed since, each shows as the file is now.
TEST_F(VkWindowTest, TitleBarShowsItsPictureAsItIsNow)
{
    const std::string path = term().path("usr/etc/icon/title.bmp");
    std::vector<uint8_t> green = bmp_file(SCREEN_WIDTH, 18, std::vector<colour>(SCREEN_WIDTH * 18, 0x00FF00));
    std::vector<uint8_t> yellow_end = green;
    yellow_end.back() = 0xFF;
    const struct {
        const char *what;
        std::function<void()> change;
        colour first, last;  // the bar's first and last pixel after it
    } cases[] = {
        {"another picture of the same size", [&] { write_file(path, green); }, 0x00FF00, 0x00FF00},
        {"the last byte changed", [&] { write_file(path, yellow_end); }, 0x00FF00, 0xFFFF00},
        {"the bar's pixels changed since",
         [] { std::fill_n(title_window->pixels, SCREEN_WIDTH * 18, COLOUR_BLACK); }, 0x00FF00, 0xFFFF00},
    };
    refresh("disp\n<MHello\n", MODE_TEXT);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        refresh("disp\n<MHello\n", MODE_TEXT);
        EXPECT_EQ(pixel(term().panel().frame, 0, 17), fb_colour(c.first));
        EXPECT_EQ(pixel(term().panel().frame, 158, 17), fb_colour(0x00FF00));
        EXPECT_EQ(pixel(term().panel().frame, 159, 17), fb_colour(c.last));
    }
}

TEST_F(VkWindowTest, OverlongExtensionIsCutToTheLine)
{
    uisvr_load_title(std::string(70, '9').c_str());
    sync_fb();
    // 63 characters of the middle font are far wider than the bar: the text
    // runs off both edges, centred.
    const box text = bounds_of(term().panel().frame, BLACK, 0, 17);
    EXPECT_EQ(text.x0, 0);
    EXPECT_EQ(text.x1, 159);
    EXPECT_LE(text.r1, 15);
}

}  // namespace
