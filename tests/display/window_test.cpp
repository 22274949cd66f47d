// SPDX-License-Identifier: GPL-2.0-only
// Windows: creation and colour inheritance, copying into shadow_fb with the
// cut at every screen edge, and clearing to the backdrop.
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "display_test.h"

using namespace display_test;

namespace {

// A colour that tells a window pixel's row and column apart in the frame.
colour marker(int i, int j)
{
    // Each value sits in the upper six bits of its channel, the ones that reach the frame:
    // marker(3, 5) shows as {3, 5, 12}. Rows and columns repeat after 64, so a shift by exactly 64
    // would go unnoticed. The constant 12 keeps pixel (0, 0) from being black.
    return (static_cast<colour>(i & 0x3F) << 18) | (static_cast<colour>(j & 0x3F) << 10) | (12u << 2);
}

// The caller destroys the window. Its background is black, unlike every marker, so a copy that
// used the background instead of the pixels would show. With a width or height of 0 no pixel is
// written.
window *marked_window(int x, int y, int width, int height)
{
    window *win = create_window(x, y, width, height, COLOUR_BLACK, COLOUR_BLACK, nullptr, "test", 0, 0);
    for (int i = 0; i < height; ++i)
        for (int j = 0; j < width; ++j)
            win->pixels[i * width + j] = marker(i, j);
    return win;
}

// x and y give the bottom-left corner, with y counted upwards from the bottom of the screen;
// either may be negative.
struct placement {
    const char *what;
    int x, y, width, height;
};

using frame = std::vector<rgb>;

// Copies shadow_fb into pixels, top row first, the same order expected_after_show builds, so the
// two can be compared index by index.
frame current_frame()
{
    frame f;
    for (int k = 0; k < FRAME_BYTES; k += 3)
        f.push_back({shadow_fb[k], shadow_fb[k + 1], shadow_fb[k + 2]});
    return f;
}

// The first pixel where two frames differ, or "" when they are equal.
std::string first_difference(const frame &got, const frame &want)
{
    // Both frames must have the same length, as got alone sets the bound. Stopping at the first
    // mismatch gives one readable position instead of a dump of 20480 pixels.
    for (size_t k = 0; k < got.size(); ++k)
        if (!(got[k] == want[k])) {
            std::ostringstream os;
            os << "framebuffer row " << k / SCREEN_WIDTH << " column " << k % SCREEN_WIDTH << ": got "
               << got[k] << ", want " << want[k];
            return os.str();
        }
    return "";
}

// The frame of a sentinel screen after window pixel (i, j) has gone to
// framebuffer row 127 - top + i, column x + j wherever that is on the screen.
frame expected_after_show(const placement &p, const std::function<colour(int, int)> &pixel)
{
    // For "past the top edge" (y 120, height 12) top is 131, so window row i goes to row i - 4:
    // the first four rows are dropped and row 4 lands on framebuffer row 0.
    frame f(SCREEN_WIDTH * SCREEN_HEIGHT, SENTINEL);
    const int top = p.y + p.height - 1;
    for (int i = 0; i < p.height; ++i)
        for (int j = 0; j < p.width; ++j) {
            const int row = 127 - top + i, col = p.x + j;
            // The column needs its own check: column 160 of one row would otherwise be stored as
            // column 0 of the next. The pixel function is called only for positions on the screen.
            if (row >= 0 && row < SCREEN_HEIGHT && col >= 0 && col < SCREEN_WIDTH)
                f[row * SCREEN_WIDTH + col] = fb_colour(pixel(i, j));
        }
    return f;
}

// The "wholly" cases and "at column 160" miss the screen by a single pixel: x = -10 with width 10
// ends at column -1, and y = -5 with height 5 ends at row -1. Empty windows must draw nothing.
const placement placements[] = {
    {"inside", 10, 10, 20, 5},
    {"past the right edge", 150, 20, 20, 3},
    {"past the left edge", -5, 20, 12, 3},
    {"past the top edge", 30, 120, 4, 12},
    {"past the bottom edge", 30, -4, 4, 10},
    {"past the top-left corner", -3, 125, 10, 10},
    {"past the bottom-right corner", 155, -2, 10, 5},
    {"larger than the screen", -2, -3, 164, 133},
    {"at column 160", 160, 0, 5, 5},
    {"far right", 400, 0, 5, 5},
    {"wholly left", -10, 0, 10, 5},
    {"wholly above", 0, 128, 5, 5},
    {"wholly below", 0, -5, 5, 5},
    {"height 0", 0, 0, 5, 0},
    {"width 0", 0, 0, 0, 5},
};

}  // namespace

// The two low bits of a channel are dropped: 0x65 >> 2 = 0x19, 3 becomes 0 and 4 becomes 1.
TEST(Window, ColourChannelsKeepTheirUpperSixBits)
{
    const struct {
        colour c;
        rgb want;
    } cases[] = {
        {0xFF0000, {63, 0, 0}}, {0x00FF00, {0, 63, 0}}, {0x654321, {0x19, 0x10, 0x08}}, {0x030303, {0, 0, 0}},
        {0x040404, {1, 1, 1}},  {COLOUR_NONE, WHITE},   {COLOUR_WHITE, WHITE},          {COLOUR_BLACK, BLACK},
    };
    for (const auto &c : cases) {
        window *win = create_window(5, 7, 1, 1, c.c, c.c, nullptr, nullptr, 0, 0);
        ASSERT_NE(win, nullptr);
        show_window(win);
        EXPECT_EQ(fb_at(5, 7), c.want) << std::hex << c.c;
        destroy_window(win);
    }
}

// A colour is taken from the parent only if inheriting is asked for, a parent exists and the
// window's own value is negative when read as signed. Background and foreground are decided
// separately. The parent's 0x000000 is a real colour, black, and must be inherited like any other.
TEST(Window, CreateResolvesInheritedColoursIndependently)
{
    window parent{};
    parent.bg = 0x000000;
    parent.fg = 0x123456;
    const struct {
        int inherit;
        window *parent;
        colour bg, fg;
        colour want_bg, want_fg;
    } cases[] = {
        {1, &parent, COLOUR_NONE, COLOUR_NONE, 0x000000, 0x123456},
        {0, &parent, COLOUR_NONE, COLOUR_NONE, COLOUR_NONE, COLOUR_NONE},
        {1, nullptr, COLOUR_NONE, COLOUR_NONE, COLOUR_NONE, COLOUR_NONE},
        {1, &parent, 0xFF0000, COLOUR_NONE, 0xFF0000, 0x123456},
        {1, &parent, COLOUR_NONE, 0x00FF00, 0x000000, 0x00FF00},
        {1, &parent, 0x80000000u, 0x80000001u, 0x000000, 0x123456},  // any negative value
    };
    for (const auto &c : cases) {
        window *win = create_window(3, 4, 2, 3, c.bg, c.fg, c.parent, "w", c.inherit, 0);
        ASSERT_NE(win, nullptr);
        EXPECT_EQ(win->bg, c.want_bg);
        EXPECT_EQ(win->fg, c.want_fg);
        // All 2 * 3 pixels start as the resolved background, even when that is still COLOUR_NONE.
        for (int k = 0; k < 6; ++k)
            EXPECT_EQ(win->pixels[k], c.want_bg);
        destroy_window(win);
    }
}

TEST(Window, CreateSetsTheGeometry)
{
    window *win = create_window(7, 20, 12, 22, COLOUR_NONE, COLOUR_BLACK, nullptr, "font", 0, 1);
    ASSERT_NE(win, nullptr);
    // The far edges are inclusive: 7 + 12 - 1 = 18 and 20 + 22 - 1 = 41.
    EXPECT_EQ(win->right, 18);
    EXPECT_EQ(win->top, 41);
    EXPECT_EQ(win->own_pixels, 1);
    EXPECT_EQ(win->data, nullptr);
    EXPECT_STREQ(win->name, "font");
    destroy_window(win);
    // A negative width is refused, whereas the placements above rely on a width or height of 0
    // giving a window.
    EXPECT_EQ(create_window(0, 0, -1, 5, 0, 0, nullptr, nullptr, 0, 0), nullptr);
}

TEST(Window, ShowCutsAtEveryScreenEdgeWithoutShear)
{
    for (const placement &p : placements) {
        SCOPED_TRACE(p.what);
        fb_fill(SENTINEL);
        window *win = marked_window(p.x, p.y, p.width, p.height);
        show_window(win);
        destroy_window(win);
        EXPECT_EQ(first_difference(current_frame(), expected_after_show(p, marker)), "");
    }
}

TEST(Window, TransparentWindowShowsWhite)
{
    window *win = create_window(0, 0, 4, 4, COLOUR_NONE, COLOUR_NONE, nullptr, nullptr, 0, 0);
    show_window(win);
    EXPECT_EQ(fb_at(0, 0), WHITE);
    EXPECT_EQ(fb_at(3, 3), WHITE);
    destroy_window(win);
}

// With own_pixels set, clearing must copy the window's pixels and not fill with its background,
// which is black here and would differ from every marker.
TEST(Window, ClearWithOwnPictureGivesWhatShowGives)
{
    for (const placement &p : placements) {
        SCOPED_TRACE(p.what);
        window *win = marked_window(p.x, p.y, p.width, p.height);
        win->own_pixels = 1;
        fb_fill(SENTINEL);
        clear_window(win);
        destroy_window(win);
        EXPECT_EQ(first_difference(current_frame(), expected_after_show(p, marker)), "");
    }
}

TEST(Window, ClearWithBackgroundColourFillsTheVisibleArea)
{
    for (const placement &p : placements) {
        SCOPED_TRACE(p.what);
        window *win =
            create_window(p.x, p.y, p.width, p.height, 0x00FF00, COLOUR_NONE, nullptr, nullptr, 0, 0);
        fb_fill(SENTINEL);
        clear_window(win);
        destroy_window(win);
        EXPECT_EQ(first_difference(current_frame(),
                                   expected_after_show(p, [](int, int) { return colour{0x00FF00}; })),
                  "");
    }
}

class WindowClear : public DisplayTest {};

// The parent's blue would show if the backdrop came from the parent. No inheriting is asked for,
// so the window stays transparent and root's picture must appear exactly where the window lies.
TEST_F(WindowClear, TransparentUncoversRootsPictureWhateverTheParent)
{
    make_root();
    window parent{};
    parent.bg = 0x0000FF;
    for (const placement &p : placements) {
        SCOPED_TRACE(p.what);
        window *win =
            create_window(p.x, p.y, p.width, p.height, COLOUR_NONE, COLOUR_NONE, &parent, "disp", 0, 0);
        fb_fill(SENTINEL);
        clear_window(win);
        const int top = p.y + p.height - 1;
        // Turns window pixel (i, j) into a screen column and a framebuffer row, which is also the
        // row in root's picture as root covers the whole screen.
        const auto under = [&](int i, int j) { return picture_at(p.x + j, 127 - top + i); };
        EXPECT_EQ(first_difference(current_frame(), expected_after_show(p, under)), "");
        destroy_window(win);
    }
}

TEST_F(WindowClear, TransparentWithoutRootOrPictureIsWhite)
{
    window *win = create_window(10, 10, 20, 5, COLOUR_NONE, COLOUR_NONE, nullptr, "disp", 0, 0);
    fb_fill(SENTINEL);
    clear_window(win);
    EXPECT_EQ(bounds_of(WHITE), (box{10, 29, 10, 14}));
    // Now root exists but has no picture. The sentinel fill that follows removes the white of the
    // first clear, so the second one has to draw it again.
    make_root(false);
    fb_fill(SENTINEL);
    clear_window(win);
    EXPECT_EQ(bounds_of(WHITE), (box{10, 29, 10, 14}));
    destroy_window(win);
}

// Whole rows are converted once and reused while their colours are unchanged:
// a changed pixel, a moved picture or another full-width window on the same
// rows must show at the next copy.
TEST_F(WindowClear, RowsShownAgainShowTheirColoursAsTheyAreNow)
{
    make_root();
    // Both windows span the full width, as only whole rows are kept converted. The area covers
    // rows 20..59 and the band rows 20..29, so row 25 belongs to both.
    window *area = create_window(0, 20, SCREEN_WIDTH, 40, COLOUR_NONE, COLOUR_NONE, nullptr, "disp", 0, 0);
    window *band = create_window(0, 20, SCREEN_WIDTH, 10, COLOUR_NONE, COLOUR_NONE, nullptr, "title", 0, 1);
    for (int k = 0; k < SCREEN_WIDTH * 10; ++k)
        band->pixels[k] = 0x00FF00;
    const auto clear = [&] { clear_window(area); };
    // After the move root's top is 126, so screen row 40 shows picture row 126 - 40 = 86, which
    // was at row 41 before. y and top are changed together because top is stored, not worked out
    // from y.
    const struct {
        const char *what;
        std::function<void()> change, redraw;
        int x, y;
        rgb want;
    } cases[] = {
        {"unchanged", [] {}, clear, 5, 30, picture(5, 30)},
        {"one root pixel changed", [] { root->pixels[(127 - 30) * SCREEN_WIDTH + 5] = 0xFF0000; }, clear, 5,
         30, fb_colour(0xFF0000)},
        {"the root picture moved down a row", [] { root->y = -1, root->top = 126; }, clear, 7, 40,
         picture(7, 41)},
        {"a full-width window shown on the same rows", [] {}, [&] { show_window(band); }, 9, 25,
         fb_colour(0x00FF00)},
    };
    // The first two calls leave the rows converted with the old colours. The sentinel then wipes
    // the frame, so the expected colour can only come from the redraw after the change.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        show_window(root);
        clear_window(area);
        c.change();
        fb_fill(SENTINEL);
        c.redraw();
        EXPECT_EQ(fb_at(c.x, c.y), c.want);
        // Puts root back for the next case. The pixel turned red at column 5 stays so, which is
        // why the later cases look at columns 7 and 9.
        root->y = 0, root->top = 127;
    }
    destroy_window(band);
    destroy_window(area);
}
