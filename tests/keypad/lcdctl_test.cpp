// SPDX-License-Identifier: GPL-2.0-only
// The text screen: screen rows, line counts, the window and the selection,
// and menus driven by the menu keys.
#include <algorithm>
#include <cstring>

#include "keypad/lcdctl.h"
#include "keypad_fixture.h"

namespace {

using namespace keypad_test;

std::string repeat(char c, int n) { return std::string(static_cast<size_t>(n), c); }

// The copy takes size() + 1 bytes so that the terminating zero comes along, since the screen
// functions get the text as a bare char pointer with no length. The caller owns the result.
owned_buffer copy_text(const std::string &text)
{
    owned_buffer buffer(new char[text.size() + 1]);
    std::memcpy(buffer.get(), text.c_str(), text.size() + 1);
    return buffer;
}

TEST(TextScreen, LineCount)
{
    // For one line that ends in a newline the expected count fits 1 + length / 27: 26 characters
    // give 1, 27 and 53 give 2, 54 give 3. This is not the number of 26-column rows the line
    // fills. Text after the last newline adds nothing here.
    struct {
        std::string text;
        int lines;
    } cases[] = {
        {"", 0},
        {"a", 0},  // a last line without a newline
        {"a\nb", 1},
        {"a\n\n", 2},
        {repeat('x', 26) + "\n", 1},
        {repeat('x', 27) + "\n", 2},
        {repeat('x', 53) + "\n", 2},
        {repeat('x', 54) + "\n", 3},
    };
    for (const auto &c : cases)
        EXPECT_EQ(line_count(c.text.c_str()), c.lines) << c.text.size() << " chars";
    EXPECT_EQ(line_count(nullptr), 0);
}

TEST(TextScreen, CanLineDown)
{
    std::string seven;
    for (int i = 0; i < 7; i++)
        seven += std::string(1, static_cast<char>('a' + i)) + "\n";
    // The window holds 7 rows, and top is a character offset, not a line number. With "h" as an
    // eighth line, top 0 leaves it below the window, while top 2 skips "a\n" and shows "b" to "h".
    // Offsets 16 and 99 lie past the 15 characters, so top has to be checked against the length. A
    // newline right after a full row opens no further row: 26 * 7 characters fit with or without
    // it.
    struct {
        std::string text;
        int top;
        int more;
    } cases[] = {
        {seven, 0, 0},
        {seven + "h", 0, 1},
        {seven + "h", 2, 0},
        {seven + "h", 16, 0},  // at the end
        {seven + "h", 99, 0},
        {repeat('x', 26 * 7), 0, 0},
        {repeat('x', 26 * 7) + "\n", 0, 0},
        {repeat('x', 26 * 7 + 1), 0, 1},
        {repeat('x', 26 * 7) + "\ny", 0, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(can_line_down(c.text.c_str(), c.top), c.more) << c.text << " @" << c.top;
    EXPECT_EQ(can_line_down(nullptr, 0), 0);
}

TEST(TextScreen, MenuChoiceCountsNewlinesBeforeTheMark)
{
    // The mark is a character offset: the newlines at 1 and 3 both lie before 4, but only the
    // first lies before 3. A mark past the end, such as 500, counts up to the end of the text.
    EXPECT_EQ(menu_choice("a\nb\nc", 4), 2);
    EXPECT_EQ(menu_choice("a\nb\nc", 3), 1);
    EXPECT_EQ(menu_choice("a\n", 500), 1);
    EXPECT_EQ(menu_choice(nullptr, 5), 0);
    EXPECT_EQ(detect_if_have_menu_choice("a\nb"), 1);
    EXPECT_EQ(detect_if_have_menu_choice("ab"), 0);
    EXPECT_EQ(detect_if_have_menu_choice(nullptr), 0);
}

// The cells start as '#'; the rows the text does not reach keep them.
TEST(TextScreen, WriteBufFollowsTheScreenRows)
{
    // A newline blanks the rest of its row with spaces, whereas a last line without one leaves the
    // cells after it as they were, hence the two fills. The text must not exceed 26 characters, or
    // the count turns negative and the cast in repeat makes it huge.
    auto row = [](const std::string &text, char fill) {
        return text + repeat(fill, 26 - static_cast<int>(text.size()));
    };
    const std::string untouched = repeat('#', 26);
    std::string eight_lines;
    for (char c = '0'; c < '8'; c++)
        eight_lines += std::string(1, c) + "\n";
    struct {
        std::string text;
        int pos;
        std::vector<std::string> rows;  // the rows written; the others stay untouched
    } cases[] = {
        {"ab\ncd", 0, {row("ab", ' '), row("cd", '#')}},
        {"ab\ncd", 3, {row("cd", '#')}},
        {"a\n\nb", 0, {row("a", ' '), row("", ' '), row("b", '#')}},
        {repeat('x', 26) + "\ny", 0, {repeat('x', 26), row("y", '#')}},
        {repeat('x', 27), 0, {repeat('x', 26), row("x", '#')}},
        {eight_lines,
         0,
         {row("0", ' '), row("1", ' '), row("2", ' '), row("3", ' '), row("4", ' '), row("5", ' '),
          row("6", ' ')}},
        {"abc", 3, {}},
        {"abc", 4, {}},
    };
    for (const auto &c : cases) {
        char cells[SCREEN_ROWS * SCREEN_COLS];
        std::memset(cells, '#', sizeof cells);
        SCR_writebuf(c.text.c_str(), c.pos, cells);
        for (int r = 0; r < SCREEN_ROWS; r++) {
            std::string expected = r < static_cast<int>(c.rows.size()) ? c.rows[r] : untouched;
            EXPECT_EQ(std::string(cells + r * 26, 26), expected) << c.text << " @" << c.pos << " row " << r;
        }
    }
}

TEST(TextScreen, WriteBufTrace)
{
    // The capture has to exist before the first print, and stdout is flushed before it is read
    // because the output may still sit in the buffer. The cells start as zeros here, so the
    // unwritten rows print as empty.
    test::OutputCapture capture;
    char cells[SCREEN_ROWS * SCREEN_COLS] = {};
    SCR_writebuf("ab\ncd", 3, cells);
    SCR_printscr(cells);
    std::fflush(stdout);
    EXPECT_EQ(capture.out(), "text ab\ncd, pos 3 \n"
                             "row 0: line cd\nrow 1: line \nrow 2: line \nrow 3: line \n"
                             "row 4: line \nrow 5: line \nrow 6: line \n");
}

// Moving the window back one row from top.
TEST(TextScreen, WindowMovesBackOneRow)
{
    // Rows within a long line are counted from the start of that line, not back from top. In "x\n"
    // plus 60 letters the line starts at 2 and its rows at 2, 28 and 54, so going back from "b" at
    // 63 lands on 54 and not on 63 - 26 = 37.
    struct {
        std::string text;
        int top;
        int new_top;
    } cases[] = {
        {"a\n\nb", 3, 2},  // onto the empty line
        {"a\n\nb", 2, 0},
        {repeat('a', 27) + "\nb", 28, 26},  // onto the 27th character of the line before
        {repeat('a', 27) + "\nb", 26, 0},
        {"x\n" + repeat('a', 60) + "\nb", 63, 54},
        {"x\n" + repeat('a', 60) + "\nb", 28, 2},
        {"ab", 1, 0},
    };
    for (const auto &c : cases) {
        uiconn_rec conn{};
        conn.text = copy_text(c.text);
        conn.top = c.top;
        line_up(&conn);
        EXPECT_EQ(conn.top, c.new_top) << c.text << " @" << c.top;
    }
}

TEST(TextScreen, NoPageTextIsSafe)
{
    // The text pointer stays null while the cursor, top and line fields hold nonzero values, so a
    // function that used them without looking at the text first would show up. Top must end at 0
    // and the screen must keep every '#'.
    uisvr_rec server{};
    uiconn_rec conn{};
    server.focus = &conn;
    conn.server = &server;
    conn.cursor = 52;
    conn.top = 5;
    conn.line_start = 9;
    conn.menu_lines = 2;
    std::memset(conn.screen, '#', sizeof conn.screen);
    line_down(&conn);
    line_up(&conn);
    // The selected item is a global, not part of the connection, so it is set here rather than
    // inherited from whichever test ran before.
    menu_item = 1;
    menu_step_up(&conn);
    menu_step_down(&conn);
    set_cursor(&server, conn.cursor);
    EXPECT_EQ(conn.top, 0);
    EXPECT_TRUE(std::all_of(std::begin(conn.screen), std::end(conn.screen), [](char c) { return c == '#'; }));
}

class Menu : public ConnectedKeypadTest {
protected:
    // The choice 'S' reports now.
    std::string choice()
    {
        // The select key makes the server report the choice. Packets of other types, such as the
        // 'K' of an earlier step, are skipped. Payloads are joined, so a choice reported twice
        // would read "11" and fail the comparison.
        type("S");
        std::string reported;
        for (const test::Packet &p : packets())
            if (p.type == 'C')
                reported += p.payload;
        return reported;
    }
};

TEST_F(Menu, FourLinesWrapBothWays)
{
    page('M', "Title\nOne\nTwo\nThree");
    EXPECT_EQ(focus()->menu_lines, 3);
    EXPECT_EQ(choice(), "1");
    dispatch('d');
    dispatch('d');
    EXPECT_EQ(choice(), "3");
    dispatch('d');
    EXPECT_EQ(choice(), "1");
    dispatch('u');
    EXPECT_EQ(choice(), "3");
    dispatch('u');
    EXPECT_EQ(choice(), "2");
}

TEST_F(Menu, WithoutANewlineNothingIsSelected)
{
    page('M', "Only");
    EXPECT_EQ(choice(), "0");
}

// Six steps down from line 1 reach line 7, on the window's bottom row: the
// window has moved one line.
TEST_F(Menu, TenLinesMoveTheWindow)
{
    // Each line takes three characters with its newline, so a top of 3 means the window starts at
    // "L1".
    std::string text;
    for (int i = 0; i < 10; i++)
        text += "L" + std::to_string(i) + "\n";
    page('M', text);
    for (int i = 0; i < 6; i++)
        dispatch('d');
    EXPECT_EQ(focus()->top, 3);
    EXPECT_EQ(std::string(focus()->screen, 2), "L1");
    EXPECT_EQ(choice(), "7");
    EXPECT_NE(err().find("y=6 L7 "), std::string::npos);
    EXPECT_NE(out().find("row 6: line L7 "), std::string::npos);

    dispatch('u');
    EXPECT_EQ(focus()->top, 0);
    EXPECT_EQ(choice(), "6");
}

}  // namespace
