// SPDX-License-Identifier: GPL-2.0-only
// What the panel shows, pixel for pixel against reviewed pictures in
// tests/golden/: the start-up picture, the title bar, pages, menus and the
// volume popup, drawn through the display functions on the running server.
// UISVR_UPDATE_GOLDEN=1 writes the pictures anew; look at them before
// committing.
#include <string>

#include "display/bmp.h"
#include "display/frames_test.h"
#include "display/markup.h"
#include "display/vk_window.h"

using namespace frames_test;

namespace {

class FramesTest : public FramesFixture {
protected:
    emu::Frame frame() { return term().panel().frame; }

    // The frame after sync_fb.
    emu::Frame synced()
    {
        sync_fb();
        return frame();
    }

    // Redraws the page of a connected client as uisvr_update_screen does.
    emu::Frame refreshed(const char *text, const char *edit, int mode)
    {
        refresh_page(text, edit, mode);
        return frame();
    }

    // The wallpaper command's drawing: the background most pages are seen on.
    void use_wallpaper()
    {
        load_image_to_window(WALLPAPER_BMP, root);
        uisvr_load_title(kExtension);
    }
};

TEST_F(FramesTest, StartupPicture) { EXPECT_TRUE(test::frame_matches_golden(frame(), "display_startup")); }

TEST_F(FramesTest, FactoryResetUnderFreshTitle)
{
    show_string("disp\n<MFactory Reset\n", nullptr, 0, kExtension);
    const emu::Frame f = synced();
    EXPECT_TRUE(test::frame_matches_golden(f, "display_factory_reset"));
    // Thirteen characters take the middle font: 104 pixels from column 28.
    const box text = bounds_of(f, BLACK, 18, 127);
    EXPECT_GE(text.x0, 28);
    EXPECT_LE(text.x1, 131);
}

TEST_F(FramesTest, ResetFailedAboveBlankNotificationBand)
{
    show_string("disp\n<MReset Failed\n\nnotify\n<M \n", nullptr, 0, kExtension);
    const emu::Frame f = synced();
    EXPECT_TRUE(test::frame_matches_golden(f, "display_reset_failed"));
    EXPECT_EQ(notify_height, 15);
    EXPECT_EQ(bounds_of(f, BLACK, 113, 127), (box{0, 159, 113, 127})) << "a black band of 15 rows";
    for (int x = 0; x < 160; ++x)
        ASSERT_EQ(pixel(f, x, 113), BLACK) << "band top row, column " << x;
    // "Reset Failed" in the large font: margin (95 - 22) / 3 = 24 puts the
    // glyph cells on rows y 64-85 (framebuffer rows 42-63) from column 8; the
    // rest of the display area is the start-up picture.
    const box text = bounds_of(f, BLACK, 18, 112);
    EXPECT_GE(text.r0, 127 - 85);
    EXPECT_LE(text.r1, 127 - 64);
    EXPECT_GE(text.x0, 8);
    EXPECT_LE(text.x0, 8 + 2) << "'R' starts at the left of its cell";
    EXPECT_LE(text.x1, 8 + 12 * 12 - 1);
    const picture startup = icon("startup.bmp");
    for (int r = 18; r <= 112; ++r)
        for (int x = 0; x < 160; ++x)
            if (pixel(f, x, r) != BLACK) {
                ASSERT_EQ(pixel(f, x, r), startup.at(x, r)) << x << "," << r;
            }
}

TEST_F(FramesTest, TitleWithFourDigitExtension)
{
    uisvr_load_title(kExtension);
    const emu::Frame f = synced();
    EXPECT_TRUE(test::frame_matches_golden(f, "display_title_extension"));
    // "Extension 2000": 14 middle-font characters on rows y 112-127, from column 24.
    const box text = bounds_of(f, BLACK, 0, 17);
    EXPECT_GE(text.x0, 24);
    EXPECT_LE(text.x1, 24 + 14 * 8 - 1);
    EXPECT_GE(text.r0, 0);
    EXPECT_LE(text.r1, 15);
}

// No number or an empty one, each over a bar that showed one.
TEST_F(FramesTest, TitleWithoutExtensionIsThePictureAlone)
{
    const picture title = icon("title.bmp");
    for (const char *extension : {static_cast<const char *>(nullptr), ""}) {
        SCOPED_TRACE(extension ? "empty" : "null");
        uisvr_load_title(kExtension);
        uisvr_load_title(extension);
        const emu::Frame f = synced();
        EXPECT_TRUE(test::frame_matches_golden(f, "display_title_no_extension"));
        for (int r = 0; r < 18; ++r)
            for (int x = 0; x < 160; ++x)
                ASSERT_EQ(pixel(f, x, r), title.at(x, r)) << x << "," << r;
    }
}

TEST_F(FramesTest, TitleWithStatusIcons)
{
    use_wallpaper();
    load_image_to_window(MUTE_BMP, mute_window);
    load_image_to_window(CALL_BMP, pending_window);
    EXPECT_TRUE(test::frame_matches_golden(synced(), "display_title_icons"));
}

TEST_F(FramesTest, EditLineWithEditText)
{
    use_wallpaper();
    EXPECT_TRUE(test::frame_matches_golden(refreshed("disp\n<MNumber\n<i1\n<M\n", "123", MODE_INPUT),
                                           "display_edit_line"));
}

TEST_F(FramesTest, EditLineWithoutEditText)
{
    use_wallpaper();
    EXPECT_TRUE(test::frame_matches_golden(refreshed("disp\n<MNumber\n<i1\n<M\n", "", MODE_INPUT),
                                           "display_edit_line_empty"));
}

TEST_F(FramesTest, EightLinesFontByLength)
{
    use_wallpaper();
    const char *page = "disp\n"
                       "<LCalls\n"                   // 5: large
                       "<MMissed: 2 calls\n"         // 15: middle
                       "<MVoicemail: 1 new\n"        // 16: middle
                       "<SLine 1 registered ok\n"    // 20: small
                       "<SLine 2 not registered\n"   // 21: small
                       "<SDo not disturb is off\n"   // 21: small
                       "<SForward to 2001 is on\n"   // 21: small
                       "<SPress OK for the menu\n";  // 21: small
    EXPECT_TRUE(test::frame_matches_golden(refreshed(page, nullptr, MODE_TEXT), "display_eight_lines"));
}

TEST_F(FramesTest, FullScreenPageHasNoTitle)
{
    use_wallpaper();
    const emu::Frame f = refreshed("disp\n<LFull\n<Mscreen page\n", nullptr, MODE_FULL_TEXT);
    EXPECT_TRUE(test::frame_matches_golden(f, "display_full_screen"));
    const picture wallpaper = icon("wallpaper.bmp");
    for (int x = 0; x < 160; ++x)
        ASSERT_EQ(pixel(f, x, 0), wallpaper.at(x, 0)) << "column " << x;
}

TEST_F(FramesTest, MenuTagsAndTheEmptyLineThatEndsIt)
{
    use_wallpaper();
    show_menu("<ZBack\n<RSelected item\n<FPlain item\nCentred item\n\nNot shown\n", nullptr);
    const emu::Frame f = frame();
    EXPECT_TRUE(test::frame_matches_golden(f, "display_menu"));
    EXPECT_LT(bounds_of(f, BLACK).x0, small_font->width) << "the <Z line starts in the first cell";
}

class VolumePopupTest : public FramesTest, public ::testing::WithParamInterface<int> {};

TEST_P(VolumePopupTest, BarsLitUpToTheCount)
{
    use_wallpaper();
    show_vol_icon(GetParam());
    const emu::Frame f = synced();
    EXPECT_TRUE(test::frame_matches_golden(f, "display_volume_" + std::to_string(GetParam())));
    // The popup: rows y 48-65 (framebuffer 62-79), columns 44-115.
    EXPECT_EQ(pixel(f, 44, 62), fb_colour(0x654321));
    EXPECT_EQ(pixel(f, 115, 79), fb_colour(0x654321));
    const int lit = GetParam() & 0xFF;
    for (int i = 1; i <= 5; ++i) {
        const int x0 = 46 + 14 * (i - 1);
        const rgb want = fb_colour(i <= lit ? 0xFF0000 : 0x00FF00);
        EXPECT_EQ(pixel(f, x0, 127 - 64), want) << "bar " << i << " top left";
        EXPECT_EQ(pixel(f, x0 + 11, 127 - 49), want) << "bar " << i << " bottom right";
        EXPECT_EQ(pixel(f, x0 + 12, 127 - 56), fb_colour(0x654321)) << "gap after bar " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, VolumePopupTest, ::testing::Values(0, 3, 255));

}  // namespace
