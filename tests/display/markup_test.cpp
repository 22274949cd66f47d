// SPDX-License-Identifier: GPL-2.0-only
// Page markup and menu text into the line tables, the fonts chosen for them
// and the notification band. Full-screen pages, so that no title is loaded.
#include <string>
#include <vector>

#include "display_test.h"
#include "support/harness.h"

using namespace display_test;

namespace {

using lines = std::vector<std::string>;

// The stored text of every entry of a table, checked against its len. The
// tables are the parser's product; a frame would show them only through the
// fonts and layout, so they are read here.
lines stored(const line_rec *table)
{
    lines out;
    // The walk covers the whole table and not just the used part, so a stale entry behind the last
    // line still shows up in the result.
    for (int k = 0; k < LINE_TABLE_SIZE; ++k) {
        // A len that disagrees with the text fails here, whichever lines the calling test
        // compares.
        EXPECT_EQ(table[k].len, static_cast<int>(strlen(table[k].chars))) << "entry " << k;
        out.push_back(table[k].chars);
    }
    // Empty entries at the end are cut off, so an expected list names only the lines up to the
    // last one with text. An empty entry between two lines stays, as in {"First", "", "Third"},
    // because its position is the line number.
    while (!out.empty() && out.back().empty())
        out.pop_back();
    return out;
}

// Puts text, a font and a style into every entry, so that a later check for empty tables can only
// pass if the parser cleared them. On tables that were empty already the check would prove
// nothing.
void fill_with_junk(line_rec *table)
{
    for (int k = 0; k < LINE_TABLE_SIZE; ++k)
        table[k] = make_line(small_font, "junk", 1, STYLE_REVERSE);
}

// Numbers the lines from 1, each with the tag in front: ("<M", 2) gives "<M1\n<M2\n". With a count
// of 9 the text holds one line more than a table keeps, and the missing "9" shows which line was
// dropped.
std::string numbered_lines(const char *tag, int count)
{
    std::string text;
    for (int k = 1; k <= count; ++k)
        text += tag + std::to_string(k) + "\n";
    return text;
}

// The parts of a menu line that its tags and text decide. The font is left out and checked
// separately. Comparison covers all three fields, and the stream operator lets a failed comparison
// print them readably.
struct menu_entry {
    std::string chars;
    int no_centre;
    int style;
    bool operator==(const menu_entry &) const = default;
};
std::ostream &operator<<(std::ostream &os, const menu_entry &e)
{
    return os << "{\"" << e.chars << "\", " << e.no_centre << ", " << e.style << "}";
}

std::vector<menu_entry> menu_entries()
{
    std::vector<menu_entry> out;
    for (const line_rec &line : menu_line) {
        EXPECT_EQ(line.len, static_cast<int>(strlen(line.chars)));
        out.push_back({line.chars, line.no_centre, line.style});
    }
    // Only entries with no text and both numbers zero count as unused. An empty line that still
    // carried a tag's setting would stay in the list and fail the comparison.
    while (!out.empty() && out.back() == menu_entry{})
        out.pop_back();
    return out;
}

// Seven characters longer than the 63 a line keeps; cases take substr(0, 60) of it where an edit
// text has to cross the limit.
const std::string long_text(70, 'x');

}  // namespace

// The cases run one after another on the same global tables, so each also shows that nothing of
// the page before is left. Markers count lines from 0: <i1 names the second line. Two characters
// are taken off as a tag whatever they are, which is why "notif" after a display line is stored as
// "tif".
TEST(Markup, PageIntoLineTables)
{
    // clang-format off
    const struct {
        const char *what;
        std::string text;
        // Null means no edit text at all and "" an empty one; both leave the marked line as it
        // was.
        const char *edit;
        lines disp, notify;
    } cases[] = {
        {"display and notification", "disp\n<MReset Failed\n\nnotify\n<M \n", nullptr, {"Reset Failed"}, {" "}},
        {"disp right after the notify header is a text line", "notify\ndisp\n<MA\n", nullptr, {}, {"sp", "A"}},
        {"disp after a blank line is a header", "notify\n<Mn\n\ndisp\n<MA\n", nullptr, {"A"}, {"n"}},
        {"a header clears its table", "disp\n<MA\n<MB\ndisp\n<MC\n", nullptr, {"C"}, {}},
        {"any two characters are a tag", "disp\nxyA\n##B\n", nullptr, {"A", "B"}, {}},
        {"an empty tagged line keeps its number", "disp\n<SFirst\n<S\n<SThird\n", nullptr, {"First", "", "Third"}, {}},
        {"edit text fills the marked empty line", "disp\n<MNumber\n<i1\n<L\n", "123", {"Number", "123"}, {}},
        {"empty edit text", "disp\n<MNumber\n<i1\n<L\n", "", {"Number"}, {}},
        {"no edit text", "disp\n<MNumber\n<i1\n<L\n", nullptr, {"Number"}, {}},
        {"edit text after the line's own text", "disp\n<i2\n<MA\n<MB\n<MPIN: \n", "42", {"A", "B", "PIN: 42"}, {}},
        {"marker 0 appends nothing", "disp\n<i0\n<MA\n", "E", {"A"}, {}},
        {"marker 8 appends nothing", "disp\n<MA\n<i8\n", "E", {"A"}, {}},
        {"marker 9 appends nothing", "disp\n<MA\n<i9\n", "E", {"A"}, {}},
        {"marker x appends nothing", "disp\n<MA\n<ix\n", "E", {"A"}, {}},
        {"the last marker counts", "disp\n<i1\n<MA\n<M\n<M\n<i2\n", "E", {"A", "", "E"}, {}},
        {"lines before any header are dropped", "<i1\n<MLost\ndisp\n<MA\n<M\n", "E", {"A", "E"}, {}},
        {"a 9th line is dropped", "disp\n" + numbered_lines("<M", 9), nullptr,
         {"1", "2", "3", "4", "5", "6", "7", "8"}, {}},
        {"a 64th character is dropped", "disp\n<M" + long_text + "\n<MB\n", nullptr, {long_text.substr(0, 63), "B"}, {}},
        {"the edit text is cut at 63 characters", "disp\n<MA\n<i1\n<M" + long_text.substr(0, 60) + "\n", "12345",
         {"A", long_text.substr(0, 60) + "123"}, {}},
        {"the end of the text ends the last line", "disp\n<MABC", nullptr, {"ABC"}, {}},
        {"a header alone", "disp", nullptr, {}, {}},
        {"a tag cut short", "disp\n<MA\n<", nullptr, {"A"}, {}},
        {"a marker cut short before its digit", "disp\n<MA\n<M\n<i", "E", {"A"}, {}},
        {"a marker cut short after its digit", "disp\n<MA\n<M\n<i1", "E", {"A", "E"}, {}},
        {"a notify header cut short", "disp\n<MA\nnotif", nullptr, {"A", "tif"}, {}},
        {"a notify header at the end", "disp\n<MA\nnotify", nullptr, {"A"}, {}},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        show_string(c.text.c_str(), c.edit, 1, nullptr);
        EXPECT_EQ(stored(line_disp), c.disp);
        EXPECT_EQ(stored(line_notify), c.notify);
    }
}

TEST(Markup, RejectedTextClearsBothTables)
{
    // None of these begins with a complete header: a leading blank, a capital letter or a missing
    // last character is enough for the text to be refused.
    for (const char *text : {"menu line\n", "", " disp\n<MA\n", "Disp\n<MA\n", "<x\n<MA\n", "<", "notif"}) {
        SCOPED_TRACE(text);
        fill_with_junk(line_disp);
        fill_with_junk(line_notify);
        // Black everywhere beforehand, so a single pixel drawn in another colour lowers the count
        // below.
        fb_fill(BLACK);
        show_string(text, "E", 1, nullptr);
        EXPECT_EQ(stored(line_disp), lines{});
        EXPECT_EQ(stored(line_notify), lines{});
        // The junk had set small_font, so a null font shows that the entry was reset and not just
        // its text emptied.
        EXPECT_EQ(line_disp[0].font, nullptr);
        EXPECT_EQ(count_of(BLACK), SCREEN_WIDTH * SCREEN_HEIGHT) << "nothing is drawn";
    }
    // Null text is tried on a table filled again, since the loop left it empty.
    fill_with_junk(line_disp);
    show_string(nullptr, "E", 1, nullptr);
    EXPECT_EQ(stored(line_disp), lines{});
}

TEST(Markup, DisplayFontFollowsTheLengthAfterTheAppend)
{
    // clang-format off
    const struct {
        int len;
        // Appended to the second line, which marker 1 names. Twelve characters alone take the
        // large font; with "3" they are thirteen and take the middle one.
        const char *edit;
        const font_desc *font;
    } cases[] = {
        {12, nullptr, large_font}, {12, "3", middle_font}, {13, nullptr, middle_font},
        {19, nullptr, middle_font}, {20, nullptr, small_font}, {63, nullptr, small_font},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        const std::string text = "disp\n<i1\n<MA\n<M" + std::string(c.len, 'n') + "\n";
        show_string(text.c_str(), c.edit, 1, nullptr);
        EXPECT_EQ(line_disp[1].font, c.font);
        // The one-character line above keeps the large font: each line is measured by itself.
        EXPECT_EQ(line_disp[0].font, large_font);
    }
}

TEST(Markup, NotificationBandHeightAndPersistence)
{
    // The height outlasts the page that set it, so this expects a state in which no notification
    // has been shown yet.
    EXPECT_EQ(notify_height, 0);
    fb_fill(WHITE);
    show_string("notify\n<M \n", nullptr, 1, nullptr);
    // A band takes 13 rows a line and 2 more: 13 * 1 + 2 = 15.
    EXPECT_EQ(notify_height, 15);
    EXPECT_EQ(line_notify[0].font, small_font);
    // Rows count from the bottom of the screen here, so the band is rows 0 to 14.
    EXPECT_EQ(bounds_of(BLACK), (box{0, 159, 0, 14}));
    EXPECT_EQ(count_of(BLACK), SCREEN_WIDTH * 15);

    // A one-line band: the glyphs sit on rows 3..13.
    show_string("notify\n<M\xDB\n", nullptr, 1, nullptr);
    // White reaches row 127 because the screen above the band still has the fill from before. The
    // glyph is 6 columns wide and centred: (160 - 6) / 2 = 77.
    EXPECT_EQ(bounds_of(WHITE), (box{0, 159, 3, 127}));
    expect_pixels({{77, 3, WHITE}, {77, 2, BLACK}, {77, 13, WHITE}, {77, 14, BLACK}});

    show_string(("notify\n" + numbered_lines("<S", 9)).c_str(), nullptr, 1, nullptr);
    // Eight of the nine lines count: 13 * 8 + 2 = 106, where nine would give 119.
    EXPECT_EQ(notify_height, 106);

    // Neither a page without a notification section nor a menu changes it.
    show_string("disp\n<MA\n", nullptr, 1, nullptr);
    // A header without lines leaves the height alone too; it does not shrink the band to nothing.
    show_string("notify\n", nullptr, 1, nullptr);
    show_menu("A\nB", nullptr);
    EXPECT_EQ(notify_height, 106);
}

TEST(Markup, FullScreenDisplayAreaReachesTheTopRow)
{
    show_string("notify\n<M \n", nullptr, 1, nullptr);
    fb_fill(BLACK);
    // Without a picture the display area clears to white, from the band up.
    // 113 rows: margin (113 - 22) / 3 = 30, so the glyphs take rows 76..97.
    show_string("disp\n<M\xDB\xDB\n", nullptr, 1, nullptr);
    // The band keeps rows 0 to 14 black, so white starts at row 15 and the display area has 128 -
    // 15 = 113 rows.
    EXPECT_EQ(bounds_of(WHITE), (box{0, 159, 15, 127}));
    // Searching from row 15 leaves out the black band. Two large glyphs of 12 columns are centred
    // at (160 - 24) / 2 = 68, and the top row is 127 - 30 = 97.
    EXPECT_EQ(bounds_of(BLACK, 15), (box{68, 91, 76, 97}));
}

TEST(Menu, TextIntoMenuTable)
{
    // clang-format off
    const struct {
        const char *what;
        std::string menu;
        // Follows the menu after a line break of its own, so a menu that already ends in a newline
        // gets an empty entry in between. Both share the eight entries.
        const char *text;
        std::vector<menu_entry> entries;
    } cases[] = {
        {"tags per line", "<ZItem one\n<RItem two\nItem three", nullptr,
         {{"Item one", 1, 0}, {"Item two", 0, 1}, {"Item three", 0, 0}}},
        {"several tags", "<Z<RBack\n", nullptr, {{"Back", 1, 1}}},
        {"F is style 2", "<FFlat", nullptr, {{"Flat", 0, 2}}},
        {"the last style tag wins", "<R<FOne\n<F<RTwo", nullptr, {{"One", 0, 2}, {"Two", 0, 1}}},
        {"an unknown tag is removed", "<xPlain\n<<Less", nullptr, {{"Plain", 0, 0}, {"Less", 0, 0}}},
        {"a tag inside the text stays", "A<RB", nullptr, {{"A<RB", 0, 0}}},
        {"a lone < at the end is text", "<Z<\n<", nullptr, {{"<", 1, 0}, {"<", 0, 0}}},
        {"an empty line is kept as an empty entry", "A\n\nB", nullptr, {{"A", 0, 0}, {"", 0, 0}, {"B", 0, 0}}},
        {"the extra text follows the menu", "A\nB", "<RC\nD", {{"A", 0, 0}, {"B", 0, 0}, {"C", 0, 1}, {"D", 0, 0}}},
        {"after a menu ending in a newline", "A\n", "C", {{"A", 0, 0}, {"", 0, 0}, {"C", 0, 0}}},
        {"an empty extra text adds nothing", "A\nB", "", {{"A", 0, 0}, {"B", 0, 0}}},
        {"a 9th line is dropped", numbered_lines("", 9), nullptr,
         {{"1", 0, 0}, {"2", 0, 0}, {"3", 0, 0}, {"4", 0, 0}, {"5", 0, 0}, {"6", 0, 0}, {"7", 0, 0}, {"8", 0, 0}}},
        {"lines of the extra text past the 8th are dropped", numbered_lines("", 6), "X\nY",
         {{"1", 0, 0}, {"2", 0, 0}, {"3", 0, 0}, {"4", 0, 0}, {"5", 0, 0}, {"6", 0, 0}, {"", 0, 0}, {"X", 0, 0}}},
        {"a 64th character is dropped, tags not counted", "<Z" + long_text, nullptr, {{long_text.substr(0, 63), 1, 0}}},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case, so the messages looked for below come from this call and
        // not from an earlier one.
        test::OutputCapture capture;
        show_menu(c.menu.c_str(), c.text);
        EXPECT_EQ(menu_entries(), c.entries);
        for (const line_rec &line : menu_line) {
            // The font is checked only for lines with text; entries without text may hold another
            // value.
            if (line.len) {
                EXPECT_EQ(line.font, small_font);
            }
        }
        EXPECT_NE(capture.err().find("window:show_menu:"), std::string::npos);
        EXPECT_NE(capture.err().find(": sync fb\n"), std::string::npos);
    }
}

class MenuDrawing : public DisplayTest {};

TEST_F(MenuDrawing, AlignmentAndReverseOverTheFullHeight)
{
    make_root();
    // Sets the band to 15 rows first, as the menu is laid out in the 113 rows above it.
    show_string("notify\n<M \n", nullptr, 1, nullptr);
    test::OutputCapture capture;
    show_menu("<Z\xDB\xDB\n<R  \n\xDB\n\nhidden\xDB", nullptr);
    // Three small lines in rows 15..127: margin (113 - 33) / 3 = 26, tops 101, 90, 79.
    expect_pixels({{0, 101, BLACK}, {11, 91, BLACK}, {12, 95, picture(12, 95)}, {0, 102, picture(0, 102)}});
    // The reversed line: black cells of two blanks, centred at column 74.
    expect_pixels({{74, 90, BLACK}, {85, 80, BLACK}, {73, 85, picture(73, 85)}, {86, 85, picture(86, 85)}});
    // The third line, centred and black on the picture; nothing after the empty line.
    expect_pixels({{77, 79, BLACK}, {82, 69, BLACK}, {77, 68, picture(77, 68)}});
    // Two lines of two cells, one of a single cell, and the band. A glyph drawn for the text after
    // the empty line would raise the count, which also relies on the picture having no black pixel
    // of its own in view.
    EXPECT_EQ(count_of(BLACK), 12 * 11 + 12 * 11 + 6 * 11 + SCREEN_WIDTH * 15);
}
