// SPDX-License-Identifier: GPL-2.0-only
// The text screen: screen rows, line counts, the window and the selection,
// and menus driven by the menu keys.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>

#include "core/lcdctl.h"
#include "keypad/keypad_fixture.h"

namespace {

using namespace keypad_test;

std::string repeat(char c, int n) { return std::string(static_cast<size_t>(n), c); }

owned_buffer copy_text(const std::string &text)
{
    owned_buffer buffer(new char[text.size() + 1]);
    std::memcpy(buffer.get(), text.c_str(), text.size() + 1);
    return buffer;
}

TEST(TextScreen, LineCount)
{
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
    menu_item = 1;  // the shared step counter, as a menu page leaves it; no client sees a bare record
    menu_step_up(&conn);
    menu_step_down(&conn);
    set_cursor(&server, conn.cursor);
    EXPECT_EQ(conn.top, 0);
    EXPECT_TRUE(std::all_of(std::begin(conn.screen), std::end(conn.screen), [](char c) { return c == '#'; }));
}

// What f prints on standard output, kept out of the test's own output.
std::string printed(const std::function<void()> &f)
{
    static const int file = fileno(std::tmpfile());
    std::fflush(stdout);
    [[maybe_unused]] const int emptied = ftruncate(file, 0);
    lseek(file, 0, SEEK_SET);
    const int saved = dup(1);
    dup2(file, 1);
    f();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string text(static_cast<size_t>(lseek(file, 0, SEEK_CUR)), '\0');
    [[maybe_unused]] const ssize_t got = pread(file, text.data(), text.size(), 0);
    return text;
}

// The trace lines "text TEXT, pos N" of a run of window moves as the steps
// taken at once print them: the first and the last, and between them a
// count of the others.
std::string elided(const std::string &trace, const std::string &text)
{
    const std::string start = "text " + text + ", pos ";
    std::vector<std::string> lines;
    for (size_t at = 0; at < trace.size();) {
        EXPECT_EQ(trace.compare(at, start.size(), start), 0) << trace.substr(at);
        const size_t end = trace.find('\n', at + start.size());
        lines.push_back(trace.substr(at, end + 1 - at));
        at = end + 1;
    }
    if (lines.size() <= 2)
        return trace;
    return lines.front() + "text screen: " + std::to_string(lines.size() - 2) + " window steps elided\n" +
           lines.back();
}

struct text_screen {
    int top, line_start, cursor;
    std::string cells;
    bool operator==(const text_screen &) const = default;
};
std::ostream &operator<<(std::ostream &os, const text_screen &s)
{
    return os << "top " << s.top << " line_start " << s.line_start << " cursor " << s.cursor;
}
text_screen state_of(const uiconn_rec &conn)
{
    return {conn.top, conn.line_start, conn.cursor, std::string(conn.screen, sizeof conn.screen)};
}

// count single steps; once a step changes nothing every further one would
// change nothing either, so the loop ends there.
void step_by_step(uiconn_rec &conn, void (*step)(uiconn_rec *), int count)
{
    for (int i = 0; i < count; i++) {
        const text_screen before = state_of(conn);
        step(&conn);
        if (state_of(conn) == before)
            return;
    }
}

// Texts of lines about a screen row long, with empty lines among them.
std::string random_text(std::mt19937 &rng)
{
    std::string text;
    const auto length = rng() % 400;
    const auto line_break = 2 + rng() % 40;  // one character in line_break is a newline
    while (text.size() < length)
        text += rng() % line_break == 0 ? '\n' : static_cast<char>('a' + rng() % 26);
    return text;
}

// Many steps taken at once end where as many single steps do, selection,
// cursor, window and screen alike, and trace the first and the last window
// move of the run: over menus with wrapped, empty and exactly full rows,
// menus without a line break or without any text, from states reached by
// steps both ways, with counts up to the largest "t" takes.
TEST(TextScreen, ManyStepsAtOnceEndAsStepByStep)
{
    std::vector<std::string> texts = {
        "",
        "Only",
        "Title\nOne\nTwo\nThree",
        "a\n\n\nb\n\n",
        std::string(30, '\n'),
        repeat('x', 200),
        repeat('x', 52) + "\n" + repeat('y', 53) + "\n\n" + repeat('z', 27) + "\nend\n",
    };
    for (int width : {1, 25, 26, 27, 52}) {
        std::string text;
        for (int i = 0; i < 12; i++)
            text += repeat(static_cast<char>('a' + i), width) + "\n";
        texts.push_back(text);
    }
    std::mt19937 rng(11);
    for (int i = 0; i < 40; i++)
        texts.push_back(random_text(rng));

    const struct {
        int down, up;  // single steps from the menu's first item to the start state
    } starts[] = {{0, 0}, {4, 0}, {5, 0}, {6, 0}, {12, 0}, {40, 0}, {12, 3}, {40, 10}, {40, 40}};
    const int counts[] = {0, 1, 2, 3, 5, 6, 7, 8, 26, 27, 100, 1000, INT_MAX};
    const struct {
        const char *name;
        void (*one)(uiconn_rec *);
        void (*many)(uiconn_rec *, int);
    } directions[] = {{"down", line_down, lines_down}, {"up", line_up, lines_up}};

    for (const std::string &text : texts) {
        for (const auto &start : starts) {
            uiconn_rec from{};
            from.text = copy_text(text);
            std::memset(from.screen, '#', sizeof from.screen);
            static_cast<void>(printed([&] {
                if (detect_if_have_menu_choice(text.c_str()))
                    line_down(&from);
                step_by_step(from, line_down, start.down);
                step_by_step(from, line_up, start.up);
            }));
            for (const auto &direction : directions) {
                for (int count : counts) {
                    SCOPED_TRACE(::testing::Message()
                                 << direction.name << " " << count << " from " << start.down << " down, "
                                 << start.up << " up, on " << text.size() << " characters: \""
                                 << text.substr(0, 60) << "\"");
                    uiconn_rec single{};
                    uiconn_rec many{};
                    for (uiconn_rec *conn : {&single, &many}) {
                        conn->text = copy_text(text);
                        conn->top = from.top;
                        conn->line_start = from.line_start;
                        conn->cursor = from.cursor;
                        std::memcpy(conn->screen, from.screen, sizeof from.screen);
                    }
                    const std::string one_by_one =
                        printed([&] { step_by_step(single, direction.one, count); });
                    const std::string at_once = printed([&] { direction.many(&many, count); });
                    ASSERT_EQ(state_of(many), state_of(single));
                    ASSERT_EQ(at_once, elided(one_by_one, text));
                }
            }
        }
    }
}

class Menu : public ConnectedKeypadTest {
protected:
    // The choice 'S' reports now.
    std::string choice()
    {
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

// On the largest menu a request holds, the largest count "t" takes and the
// menu keys' wrap-arounds each move the window thousands of rows: each
// traces only its first and its last move, with the moves between counted,
// and select reports the line reached.
TEST_F(Menu, LongRunsOnTheLargestMenuTraceTheirEnds)
{
    std::string menu;
    while (menu.size() + 2 < 9999)
        menu += "x\n";
    menu += "x";
    const int last = static_cast<int>(std::count(menu.begin(), menu.end(), '\n'));
    page('M', menu);
    ASSERT_EQ(focus()->menu_lines, last);
    // The window runs over every row but the last seven: one line a row.
    const int run = last + 1 - SCREEN_ROWS;

    const struct {
        const char *name;
        char key;  // or "t 7fffffff"
        int writes;
        std::string choice;
    } runs[] = {
        {"t 7fffffff", 0, run, std::to_string(last)},
        // The menu keys count their own item, still the first after "t":
        // up wraps to the last line, where the selection already is.
        {"up wrapping to the last line", 'u', 0, std::to_string(last)},
        {"down wrapping to the first line", 'd', run, "1"},
        {"up wrapping to the last line", 'u', run, std::to_string(last)},
        {"up", 'u', 1, std::to_string(last - 1)},
    };
    for (const auto &r : runs) {
        SCOPED_TRACE(r.name);
        const size_t from = out().size();
        if (r.key)
            dispatch(r.key);
        else
            page('t', "7fffffff");
        dispatch('D');
        const std::string trace = out().substr(from);
        const std::string elision = "text screen: " + std::to_string(r.writes - 2) + " window steps elided\n";
        EXPECT_EQ(count_of(trace, "text x\nx\n"), std::min(r.writes, 2));
        EXPECT_EQ(count_of(trace, " window steps elided\n"), r.writes > 2 ? 1 : 0);
        EXPECT_EQ(count_of(trace, elision), r.writes > 2 ? 1 : 0);
        EXPECT_EQ(choice(), r.choice);
    }
}

}  // namespace
