// SPDX-License-Identifier: GPL-2.0-only
// Fonts and line drawing: the embedded glyph data, glyph rendering over a
// backdrop, and the placement arithmetic of draw_lines.
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "display_test.h"

using namespace display_test;

namespace {

// KnownGlyphsOfEachFont checks that this character is solid in all three fonts. A line made of it
// lights its whole cells, so bounds_of(WHITE) gives the cells' rectangle directly.
constexpr char FULL_BLOCK = '\xDB';

// Glyph ch of the font as rows of '#' (set) and '.' (clear).
std::vector<std::string> glyph_rows(const font_desc *font, unsigned char ch)
{
    // With no backdrop, clear bits take the black background and set bits the white foreground, so
    // comparing with COLOUR_WHITE separates the two. The pixels are read straight from the window,
    // and shadow_fb is not involved.
    window *glyph =
        create_window(0, 0, font->width, font->height, COLOUR_BLACK, COLOUR_WHITE, nullptr, "font", 0, 0);
    font2window(ch, glyph, nullptr, font);
    std::vector<std::string> rows;
    for (int i = 0; i < font->height; ++i) {
        std::string row;
        for (int j = 0; j < font->width; ++j)
            row += glyph->pixels[i * font->width + j] == COLOUR_WHITE ? '#' : '.';
        rows.push_back(row);
    }
    destroy_window(glyph);
    return rows;
}

// Pads the table to LINE_TABLE_SIZE with value-initialised lines. Their len of 0 is what ends a
// table, so draw_lines stops after the lines given here.
std::vector<line_rec> table_of(std::initializer_list<line_rec> lines)
{
    std::vector<line_rec> table(lines);
    table.resize(LINE_TABLE_SIZE);
    return table;
}

// Draws the table into a white-on-black area, as in the notification band.
void draw_on_black(std::vector<line_rec> table, int y, int height)
{
    // y is the area's bottom row, counted upward. The black background supplies the colour behind
    // the glyphs, so the plain TEST cases can call this without making a root picture first.
    window *area =
        create_window(0, y, SCREEN_WIDTH, height, COLOUR_BLACK, COLOUR_WHITE, root, "notify", 0, 0);
    draw_lines(table.data(), area);
    destroy_window(area);
}

// An area with a picture of its own, as the title bar has.
window *picture_area(int y, int height)
{
    window *area = create_window(0, y, SCREEN_WIDTH, height, COLOUR_NONE, COLOUR_BLACK, root, "title", 0, 1);
    // k / SCREEN_WIDTH counts rows down from the area's top, while picture_at() wants a
    // framebuffer row. With y 110 and height 18, top is 127, so area row 17 is screen row 110 and
    // framebuffer row 17. The caller destroys the returned window.
    for (int k = 0; k < SCREEN_WIDTH * height; ++k)
        area->pixels[k] = picture_at(k % SCREEN_WIDTH, 127 - (area->top - k / SCREEN_WIDTH));
    return area;
}

}  // namespace

TEST(Font, DescriptorsAndEmbeddedDataMatchTheFontFiles)
{
    // clang-format off
    const struct {
        // bytes is 256 glyphs times height times the bytes of one row. Six and eight columns fit
        // one byte (256 * 11 = 2816, 256 * 16 = 4096); twelve columns take two (256 * 22 * 2 =
        // 11264).
        const font_desc *font;
        const font_desc *selected;
        const char *name;
        int width, height, bytes;
    } fonts[] = {
        {&font_vga_6x11, small_font, "ProFont6x11", 6, 11, 2816},
        {&font_sun_8x16, middle_font, "SUN8x16", 8, 16, 4096},
        {&font_sun_12x22, large_font, "SUN12x22", 12, 22, 11264},
    };
    // clang-format on
    for (const auto &f : fonts) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.font, f.selected);
        EXPECT_STREQ(f.font->name, f.name);
        EXPECT_EQ(f.font->width, f.width);
        EXPECT_EQ(f.font->height, f.height);
        // The path is built from the expected name, so a font file has to be called exactly what
        // its descriptor's name says, plus ".bin".
        std::ifstream file(std::string(UISVR_SOURCE_DIR "/src/display/fonts/") + f.name + ".bin",
                           std::ios::binary);
        ASSERT_TRUE(file) << "font file missing";
        const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(file), {}};
        // This must stop the test rather than just record a failure: std::equal below takes its
        // length from the file alone, and a longer file would make it read past the embedded
        // bitmap.
        ASSERT_EQ(bytes.size(), static_cast<size_t>(f.bytes));
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), f.font->bitmap)) << "embedded data differs";
    }
}

TEST(Font, KnownGlyphsOfEachFont)
{
    const std::string small_line(6, '#'), middle_line(8, '#'), large_line(12, '#');
    for (const font_desc *font : {small_font, middle_font, large_font}) {
        SCOPED_TRACE(font->name);
        for (const std::string &row : glyph_rows(font, 0xDB))
            EXPECT_EQ(row, std::string(font->width, '#'));
    }
    // 0xC4, the horizontal line: one full row (two in the large font), nothing else.
    const auto line_rows = [](const font_desc *font) {
        // Collects the indices, counted from 0 at the glyph's top, of the completely set rows. A
        // row that is neither full nor empty fails inside the lambda, so the returned list
        // describes the whole glyph.
        std::vector<int> full;
        const auto rows = glyph_rows(font, 0xC4);
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i] == std::string(font->width, '#'))
                full.push_back(static_cast<int>(i));
            else
                EXPECT_EQ(rows[i], std::string(font->width, '.')) << "row " << i;
        }
        return full;
    };
    EXPECT_EQ(line_rows(small_font), (std::vector<int>{4}));
    EXPECT_EQ(line_rows(middle_font), (std::vector<int>{7}));
    EXPECT_EQ(line_rows(large_font), (std::vector<int>{10, 11}));
    // Where the large font has no glyph of its own: an 8 x 12 filled rectangle.
    for (unsigned char ch : {0x01, 0xE9}) {
        // The row patterns alone would also accept a blank glyph or a rectangle of another height.
        // The total of 96 set pixels fixes the number of filled rows at 12.
        int set = 0;
        for (const std::string &row : glyph_rows(large_font, ch)) {
            set += static_cast<int>(std::count(row.begin(), row.end(), '#'));
            EXPECT_TRUE(row == "............" || row == "..########..") << row;
        }
        EXPECT_EQ(set, 8 * 12);
    }
}

TEST(Font, BitsBeyondTheGlyphWidthAreNeverDrawn)
{
    for (unsigned char ch : {0xB0, 0xB1, 0xB2}) {
        // A small glyph takes 11 bytes, one for each row, so 0xB0 (176) starts at byte 1936.
        // Columns 0 to 5 are bits 7 to 2, which leaves the two bits of mask 0x03 spare.
        const unsigned char *bits = small_font->bitmap + ch * 11;
        int spare = 0;
        for (int i = 0; i < 11; ++i)
            spare |= bits[i] & 0x03;
        // Guards the test itself: if the data had no spare bits set, the comparison below could
        // not tell whether they are ignored.
        EXPECT_NE(spare, 0) << "the data carries bits past column 5";
        const auto rows = glyph_rows(small_font, ch);
        for (int i = 0; i < 11; ++i)
            for (int j = 0; j < 6; ++j)
                EXPECT_EQ(rows[i][j] == '#', ((bits[i] >> (7 - j)) & 1) != 0)
                    << int(ch) << " " << i << "," << j;
    }
    // The loop above compares the drawing with the data; this pins one row to a literal as well.
    // Column 3 is bit 4, the one visible bit set in that row.
    EXPECT_EQ(glyph_rows(small_font, 0xB0)[0], "...#..");
}

TEST(Font, ClearBitsShowTheBackdropAtTheSameScreenPosition)
{
    // Backdrop 10 x 10 at (20, 30); the glyph at (26, 25) reaches past its
    // right and bottom edges, where clear bits are left COLOUR_NONE.
    window *backdrop = create_window(20, 30, 10, 10, COLOUR_NONE, COLOUR_NONE, nullptr, "title", 0, 1);
    // A different value for each of the 100 pixels, so that a sample taken from a wrong row or
    // column does not match by chance.
    for (int k = 0; k < 100; ++k)
        backdrop->pixels[k] = 0x010000u * k;
    window *glyph = create_window(26, 25, 6, 11, COLOUR_NONE, 0x00FF00, backdrop, "font", 1, 0);
    font2window(' ', glyph, backdrop, small_font);
    for (int i = 0; i < 11; ++i)
        for (int j = 0; j < 6; ++j) {
            // The backdrop's top row is 30 + 9 = 39 and the glyph's is 25 + 10 = 35, which puts
            // glyph row 0 on backdrop row 4. Columns are offset by 26 - 20 = 6. The overlap is
            // therefore glyph rows 0 to 5 and columns 0 to 3.
            const int r = 4 + i, c = 6 + j;
            const colour want = r < 10 && c < 10 ? backdrop->pixels[r * 10 + c] : COLOUR_NONE;
            EXPECT_EQ(glyph->pixels[i * 6 + j], want) << i << "," << j;
        }
    // The same window is drawn again, so this also shows that set bits replace what the blank
    // glyph left, inside and outside the overlap: 6 * 11 = 66 pixels.
    font2window(0xDB, glyph, backdrop, small_font);
    EXPECT_EQ(std::count(glyph->pixels, glyph->pixels + 66, colour{0x00FF00}), 66);
    destroy_window(glyph);
    // Glyphs wholly beside, above or below the backdrop take nothing from it.
    for (auto [x, y] : {std::pair{-200, 30}, std::pair{40, 30}, std::pair{20, 200}, std::pair{20, -300}}) {
        // Left, right, above and below in turn. At x -200 or y 200 the offset into the backdrop is
        // negative, so a check against its far edges alone would not be enough.
        glyph = create_window(x, y, 6, 11, COLOUR_NONE, 0x00FF00, backdrop, "font", 1, 0);
        font2window(' ', glyph, backdrop, small_font);
        EXPECT_EQ(std::count(glyph->pixels, glyph->pixels + 66, COLOUR_NONE), 66) << x << "," << y;
        destroy_window(glyph);
    }
    destroy_window(backdrop);
}

// Where the glyph cells of one line land, for the placement rules: margin,
// centring and the stacking of lines.
TEST(DrawLines, PlacementArithmetic)
{
    // clang-format off
    const struct {
        const char *what;
        // The area's top row is area_y + area_height - 1, and the first line starts a third of the
        // spare height below it. For 15 rows and an 11-row font: top 14, margin (15 - 11) / 3 = 1,
        // cells on rows 13 down to 3.
        int area_y, area_height;
        const font_desc *font;
        // Centring starts a line at half the spare width: 14 middle characters take 112 of 160
        // columns and start at 24. In the 27-character case the cells run from -1 to 160, and the
        // box holds just the part on the screen.
        int len, no_centre;
        box cells;
    } cases[] = {
        {"middle line in the 18-row title bar", 110, 18, middle_font, 14, 0, {24, 135, 112, 127}},
        {"small line in a 15-row band", 0, 15, small_font, 1, 0, {77, 82, 3, 13}},
        {"22-row line in an 18-row area: margin -1", 50, 18, large_font, 1, 0, {74, 85, 47, 68}},
        {"12 large characters in the 95-row display area", 15, 95, large_font, 12, 0, {8, 151, 64, 85}},
        {"13 large characters start at column 2", 15, 95, large_font, 13, 0, {2, 157, 64, 85}},
        {"27 small characters start left of the screen", 15, 95, small_font, 27, 0, {0, 159, 71, 81}},
        {"no_centre starts at column 0", 15, 95, small_font, 3, 1, {0, 17, 71, 81}},
        {"no_centre is only 1", 15, 95, small_font, 3, 2, {71, 88, 71, 81}},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The screen carries over from one case to the next, so white left by the previous line
        // would widen the measured box.
        fb_fill(BLACK);
        draw_on_black(table_of({make_line(c.font, std::string(c.len, FULL_BLOCK).c_str(), c.no_centre)}),
                      c.area_y, c.area_height);
        EXPECT_EQ(bounds_of(WHITE), c.cells);
    }
}

TEST(DrawLines, StartColumnMinusOneIsKeptForEveryGlyph)
{
    // 27 * 6 = 162 columns, so the line starts at (160 - 162) / 2 = -1. Alternating blocks and
    // blanks make the cell borders visible: moving the start to 0 would turn column 5 white and
    // column 11 black.
    std::string text;
    for (int k = 0; k < 27; ++k)
        text += k % 2 ? ' ' : FULL_BLOCK;
    draw_on_black(table_of({make_line(small_font, text.c_str())}), 15, 95);
    // Glyph k covers columns 6k - 1 .. 6k + 4.
    expect_pixels(
        {{0, 75, WHITE}, {4, 75, WHITE}, {5, 75, BLACK}, {10, 75, BLACK}, {11, 75, WHITE}, {159, 75, WHITE}});
}

TEST(DrawLines, LinesStackWithoutGapsAndTallTablesAreNotShrunk)
{
    // small + middle: margin (128 - 27) / 3 = 33, so rows 84..94 and 68..83.
    draw_on_black(table_of({make_line(small_font, "\xDB", 1), make_line(middle_font, "\xDB")}), 0, 128);
    expect_pixels({{0, 94, WHITE},
                   {0, 84, WHITE},
                   {0, 95, BLACK},
                   {0, 83, BLACK},
                   {76, 83, WHITE},
                   {76, 68, WHITE},
                   {76, 67, BLACK},
                   {76, 84, BLACK}});

    // Eight large lines in 95 rows: margin -27, from row 136 down to row -39.
    fb_fill(BLACK);
    // All entries are filled, so no empty line ends the table and the size limit has to. The total
    // is 8 * 22 = 176 rows. The expected box spans the full screen height although the area covers
    // rows 15 to 109: glyphs are cut at the screen's edges, not at the area's.
    std::vector<line_rec> tall(LINE_TABLE_SIZE, make_line(large_font, "\xDB"));
    draw_on_black(tall, 15, 95);
    EXPECT_EQ(bounds_of(WHITE), (box{74, 85, 0, 127}));
}

TEST(DrawLines, TableEndsAtFirstEmptyLineOrAfterEight)
{
    // Starting from white shows that an empty table still paints the area's background, and that
    // nothing outside the area changes.
    fb_fill(WHITE);
    draw_on_black(table_of({}), 0, 15);
    EXPECT_EQ(bounds_of(BLACK), (box{0, 159, 0, 14}));
    EXPECT_EQ(bounds_of(WHITE), (box{0, 159, 15, 127}));

    fb_fill(BLACK);
    // The line after the gap is wider on purpose. Its 18 columns would start at 71, so a left edge
    // of 77 proves that it was not drawn.
    draw_on_black(
        table_of({make_line(small_font, "\xDB"), line_rec{}, make_line(small_font, "\xDB\xDB\xDB")}), 0, 128);
    EXPECT_EQ(bounds_of(WHITE).x0, 77);
}

TEST(DrawLines, LenCountsCharactersNotTheString)
{
    line_rec line = make_line(small_font, "\xDB");
    // Two cells are centred as 12 columns starting at 74. The block fills 74 to 79 and the blank
    // cell takes 80 to 85; measuring the string instead would put the block at 77.
    line.len = 2;  // the NUL after the block draws as the blank glyph 0
    draw_on_black(table_of({line}), 0, 15);
    EXPECT_EQ(bounds_of(WHITE), (box{74, 79, 3, 13}));
}

TEST(DrawLines, HighCharactersAreUnsigned)
{
    // Where char is signed, '\xC4' is -60 and would index before the font's data if it were not
    // converted. Here the 16-row area gives margin 0 and top row 15, so glyph row 7 lands on row
    // 8.
    draw_on_black(table_of({make_line(middle_font, "\xC4")}), 0, 16);
    EXPECT_EQ(bounds_of(WHITE), (box{76, 83, 8, 8}));
}

// Gives each test a fresh root picture and draws into a display area on rows 15 to 109. That area
// has no background colour, so the picture shows wherever no glyph or reverse cell covers it.
class DrawLinesOnPicture : public DisplayTest {
protected:
    void SetUp() override { make_root(); }
    void draw_display(std::vector<line_rec> table)
    {
        // Neither the picture nor black or white text equals SENTINEL, so pixels that a drawing
        // leaves untouched cannot pass for drawn ones.
        fb_fill(SENTINEL);
        window *area = create_window(0, 15, SCREEN_WIDTH, 95, COLOUR_NONE, COLOUR_BLACK, root, "disp", 0, 0);
        draw_lines(table.data(), area);
        destroy_window(area);
    }
};

TEST_F(DrawLinesOnPicture, ReverseLineIsWhiteOnBlackOverExactlyItsCells)
{
    // Spaces have no set bits, so what turns black is the background of the cells: 3 * 6 = 18
    // columns from (160 - 18) / 2 = 71. The count of 18 * 11 also rules out holes inside the box.
    draw_display(table_of({make_line(small_font, "   ", 0, STYLE_REVERSE)}));
    EXPECT_EQ(bounds_of(BLACK), (box{71, 88, 71, 81}));
    EXPECT_EQ(count_of(BLACK), 18 * 11);
    expect_pixels({{70, 75, picture(70, 75)},
                   {89, 75, picture(89, 75)},
                   {0, 15, picture(0, 15)},
                   {159, 109, picture(159, 109)}});

    draw_display(table_of({make_line(small_font, "\xDB", 0, STYLE_REVERSE)}));
    EXPECT_EQ(bounds_of(WHITE), (box{77, 82, 71, 81}));
}

TEST_F(DrawLinesOnPicture, PlainLineIsBlackOnThePicture)
{
    draw_display(table_of({make_line(middle_font, "\xC4")}));
    // Margin (95 - 16) / 3 = 26: glyph rows 68..83, the line on glyph row 7.
    EXPECT_EQ(bounds_of(BLACK), (box{76, 83, 76, 76}));
    EXPECT_EQ(fb_at(76, 77), picture(76, 77));
}

TEST_F(DrawLinesOnPicture, StyleTwoLooksLikePlain)
{
    draw_display(table_of({make_line(middle_font, "Ab\xC4", 0, STYLE_PLAIN)}));
    // A copy is needed because the second drawing overwrites shadow_fb.
    const std::vector<unsigned char> plain(shadow_fb, shadow_fb + FRAME_BYTES);
    draw_display(table_of({make_line(middle_font, "Ab\xC4", 0, STYLE_F)}));
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), shadow_fb));
}

TEST_F(DrawLinesOnPicture, TitleDrawingCentresEveryLineAndDrawsItPlain)
{
    window *title = picture_area(110, 18);
    fb_fill(SENTINEL);
    // The line asks for column 0 and reverse style, and draw_lines_in_window is expected to ignore
    // both: the text is centred at column 76 and black, with no black cell behind it.
    std::vector<line_rec> table = table_of({make_line(middle_font, "\xC4", 1, STYLE_REVERSE)});
    draw_lines_in_window(table.data(), title);
    // Rows 112..127, the line on row 120, black; the rest is the title's picture.
    EXPECT_EQ(bounds_of(BLACK), (box{76, 83, 120, 120}));
    // Area rows count down from the title's top row 127, so screen row 121 is area row 6 and
    // screen row 110 is area row 17.
    EXPECT_EQ(fb_at(76, 121), fb_colour(title->pixels[6 * SCREEN_WIDTH + 76]));
    EXPECT_EQ(fb_at(0, 110), fb_colour(title->pixels[17 * SCREEN_WIDTH]));
    destroy_window(title);
}

TEST_F(DrawLinesOnPicture, GlyphsBeyondAPictureAreaShowWhite)
{
    // A 22-row line in the 18-row title: margin -1, glyph rows 107..128.
    window *title = picture_area(110, 18);
    // The white found below must come from this drawing, so the screen starts black. Of glyph rows
    // 107 to 128, rows 110 to 127 lie on the title, row 128 is off the screen, and 107 to 109 have
    // no backdrop.
    fb_fill(BLACK);
    std::vector<line_rec> table = table_of({make_line(large_font, " ")});
    draw_lines(table.data(), title);
    EXPECT_EQ(bounds_of(WHITE), (box{74, 85, 107, 109}));
    EXPECT_EQ(fb_at(74, 110), fb_colour(title->pixels[17 * SCREEN_WIDTH + 74]));
    destroy_window(title);
}

namespace {

// The table drawn as one window per glyph, each glyph whole over its
// backdrop: the model the direct drawing of set bits must match on screen.
void draw_glyph_windows(const std::vector<line_rec> &table, window *area, bool honoured)
{
    // The area is painted first, since the glyph windows go over it and cover just their own
    // cells.
    clear_window(area);
    int n = 0, sum = 0;
    for (; n < LINE_TABLE_SIZE && table[n].len != 0; ++n)
        sum += table[n].font->height;
    // The division truncates toward zero, so an 18-row area with a 22-row line gets margin -1 and
    // the line starts one row above the area.
    int line_top = area->top - (area->height - sum) / 3;
    // The step subtracts the height of the line just drawn and then advances k, so lines of
    // different fonts stack without gaps.
    for (int k = 0; k < n; line_top -= table[k++].font->height) {
        const line_rec &line = table[k];
        const font_desc *font = line.font;
        const bool reverse = honoured && line.style == STYLE_REVERSE;
        // no_centre means screen column 0, not the area's left edge, whereas centring is relative
        // to area->x. A line wider than its area gets a negative offset.
        const int column0 =
            honoured && line.no_centre == 1 ? 0 : area->x + (area->width - line.len * font->width) / 2;
        for (int c = 0; c < line.len; ++c) {
            // create_window takes the bottom row, so the glyph's height is taken off its top row
            // line_top.
            window *glyph = create_window(column0 + c * font->width, line_top - font->height + 1, font->width,
                                          font->height, reverse ? COLOUR_BLACK : COLOUR_NONE,
                                          reverse ? COLOUR_WHITE : COLOUR_NONE, area, "font", 1, 0);
            // Clear bits come from the area when it holds its own pixels and otherwise from root,
            // so root must exist before this runs. The cast keeps characters from 0x80 up from
            // turning negative.
            font2window(static_cast<unsigned char>(line.chars[c]), glyph, area->own_pixels ? area : root,
                        font);
            show_window(glyph);
            destroy_window(glyph);
        }
    }
}

}  // namespace

TEST_F(DrawLinesOnPicture, DrawingSetBitsAloneShowsWhatWholeGlyphsWould)
{
    // 30 * 6 = 180 columns start at -10: the first glyph is wholly off the screen and the second
    // is cut in half-way, at columns -4 to 1.
    const std::string wide(30, 'W');
    // clang-format off
    const struct {
        const char *what;
        int x, y, width, height;
        colour bg, fg;
        int own_pixels;
        // Selects the function under test as well as the model's rules: draw_lines when true,
        // draw_lines_in_window, which ignores no_centre and style, when false.
        bool honoured;
        std::vector<line_rec> table;
    } cases[] = {
        {"plain lines on the picture", 0, 15, SCREEN_WIDTH, 95, COLOUR_NONE, COLOUR_BLACK, 0, true,
         table_of({make_line(large_font, "Calls"), make_line(middle_font, "Missed: 2"),
                   make_line(small_font, "Line 1 registered ok")})},
        {"white on black, a reverse line among them", 0, 0, SCREEN_WIDTH, 15, COLOUR_BLACK, COLOUR_WHITE, 0, true,
         table_of({make_line(small_font, "Incoming call", 0, STYLE_REVERSE), make_line(small_font, "from 2001")})},
        {"a reverse line on the picture", 0, 15, SCREEN_WIDTH, 95, COLOUR_NONE, COLOUR_BLACK, 0, true,
         table_of({make_line(middle_font, "Menu", 1, STYLE_REVERSE), make_line(middle_font, "Item")})},
        {"a picture area of its own, styles ignored", 0, 110, SCREEN_WIDTH, 18, COLOUR_NONE, COLOUR_BLACK, 1, false,
         table_of({make_line(middle_font, "Extension 2000", 1, STYLE_REVERSE)})},
        {"a line wider than the screen", 0, 15, SCREEN_WIDTH, 95, COLOUR_NONE, COLOUR_BLACK, 0, true,
         table_of({make_line(small_font, wide.c_str())})},
        {"a table taller than its area", 0, 15, SCREEN_WIDTH, 40, COLOUR_NONE, COLOUR_BLACK, 0, true,
         std::vector<line_rec>(LINE_TABLE_SIZE, make_line(large_font, "Tall"))},
        {"a narrow area inside the screen", 30, 40, 50, 30, COLOUR_BLACK, COLOUR_WHITE, 0, true,
         table_of({make_line(middle_font, "Narrow text")})},
        {"an area past the screen's corner", -20, -10, 100, 40, COLOUR_NONE, COLOUR_BLACK, 0, true,
         table_of({make_line(large_font, "Corner"), make_line(large_font, "Edge")})},
        {"an area past the right edge", 120, 100, 60, 40, COLOUR_BLACK, COLOUR_WHITE, 0, true,
         table_of({make_line(middle_font, "Right"), make_line(middle_font, "Edge")})},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        window *area = create_window(c.x, c.y, c.width, c.height, c.bg, c.fg, root, "area", 0, c.own_pixels);
        // The channels stay below 0x70 and do not carry into each other. Red is thus darker than
        // anywhere in root's picture, so taking the backdrop from root instead of the area shows
        // up.
        for (int k = 0; c.own_pixels && k < c.width * c.height; ++k)
            area->pixels[k] = 0x102030u + 0x010101u * (k % 61);
        std::vector<line_rec> table = c.table;
        fb_fill(SENTINEL);
        draw_glyph_windows(table, area, c.honoured);
        const std::vector<unsigned char> want(shadow_fb, shadow_fb + FRAME_BYTES);
        // Both drawings must start from the same screen. Without the refill, a pixel the second
        // drawing misses would keep the model's colour and the comparison would pass.
        fb_fill(SENTINEL);
        if (c.honoured)
            draw_lines(table.data(), area);
        else
            draw_lines_in_window(table.data(), area);
        destroy_window(area);
        // The index of the first differing byte, or FRAME_BYTES when the frames are equal. Byte
        // 500 is pixel 166, reported as column 6, row 1; this row counts down from the top, unlike
        // the rows of fb_at().
        const auto first = std::mismatch(want.begin(), want.end(), shadow_fb).first - want.begin();
        EXPECT_EQ(first, FRAME_BYTES) << "first differing pixel: column " << first / 3 % SCREEN_WIDTH
                                      << ", framebuffer row " << first / 3 / SCREEN_WIDTH;
    }
}

TEST(ShowSetBits, OnlySetBitsOnTheScreenChange)
{
    // Rows of a 5-wide rectangle: bits past its width, and past the screen's
    // edges where it is placed, change nothing.
    const unsigned char rows[][4] = {{0xF8, 0, 0, 0}, {0x88, 0, 0, 0}, {0x07, 0xFF, 0xFF, 0xFF}};
    // Of the three rows, 0xF8 lights all five columns, 0x88 columns 0 and 4, and the last has bits
    // just past the width. At x -2, columns 0 to 2 stay visible, leaving 3 pixels of the first row
    // and 1 of the second. With top 128 the first row is lost and 2 pixels remain.
    const struct {
        const char *what;
        int x, top;
        box lit;
        int count;
    } cases[] = {
        {"inside the screen", 10, 50, {10, 14, 49, 50}, 5 + 2},
        {"past the left edge", -2, 50, {0, 2, 49, 50}, 3 + 1},
        {"past the right edge", 157, 50, {157, 159, 49, 50}, 3 + 1},
        {"past the top", 10, 128, {10, 14, 127, 127}, 2},
        {"past the bottom", 10, 1, {10, 14, 0, 1}, 5 + 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fb_fill(BLACK);
        // The arguments after the position are the width in pixels, the row data, 4 bytes from one
        // row to the next, 3 rows and the colour. The first row lands on c.top and the following
        // ones below it.
        show_set_bits(c.x, c.top, 5, rows[0], 4, 3, COLOUR_WHITE);
        EXPECT_EQ(bounds_of(WHITE), c.lit);
        EXPECT_EQ(count_of(WHITE), c.count);
    }
    // The widest row, 32 pixels, whole and cut at the right edge.
    const unsigned char full[] = {0xFF, 0xFF, 0xFF, 0xFF};
    for (auto [x, lit] : {std::pair{100, box{100, 131, 60, 60}}, std::pair{140, box{140, 159, 60, 60}}}) {
        fb_fill(BLACK);
        show_set_bits(x, 60, 32, full, 4, 1, COLOUR_WHITE);
        EXPECT_EQ(bounds_of(WHITE), lit);
        // A single solid row, so the count must equal the box's width: 32 pixels at column 100,
        // and 20 at column 140, where the screen ends at 159.
        EXPECT_EQ(count_of(WHITE), lit.x1 - lit.x0 + 1);
    }
}
