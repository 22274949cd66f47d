// SPDX-License-Identifier: GPL-2.0-only
// Page markup and menus at and past every limit: eight lines a section, 63
// characters a line (also with the edit text appended), edit-line markers
// that name no line, headers, tags and markers cut off by the end of the text.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/lcdctl.h"
#include "display/markup.h"
#include "support/bad_input.h"

namespace {

using namespace badinput_test;
using lines = std::vector<std::string>;

// The cuts at each limit are read off the parser's line tables: a frame
// would show a cut line only as pixels past the screen's edge.
std::string x(size_t n) { return std::string(n, 'x'); }

std::string lines_of(const std::string &tag, const lines &texts)
{
    std::string s;
    for (const std::string &t : texts)
        s += tag + t + "\n";
    return s;
}

const lines eight = {"1", "2", "3", "4", "5", "6", "7", "8"};
const lines eight_long(8, std::string(63, 'x'));

class MarkupLimits : public BadInput {};

TEST_F(MarkupLimits, PagesPastTheLimitsAreClipped)
{
    // clang-format off
    const struct {
        const char *name;
        std::string page;
        const char *edit;  // null: a text page; else an input screen with this echo
        lines disp;
        lines notify;
    } cases[] = {
        {"eight lines", "disp\n" + lines_of("<M", eight), nullptr, eight, {}},
        {"nine lines: the ninth is dropped", "disp\n" + lines_of("<M", eight) + "<M9\n", nullptr, eight, {}},
        {"63 characters", "disp\n<M" + x(63) + "\n", nullptr, {x(63)}, {}},
        {"64 characters: cut to 63", "disp\n<M" + x(64) + "\n", nullptr, {x(63)}, {}},
        {"9,990 characters: cut to 63", "disp\n<M" + x(9990) + "\n", nullptr, {x(63)}, {}},
        {"edit text onto a 63-character line", "disp\n<MA\n<i1\n<M" + x(63) + "\n", "123", {"A", x(63)}, {}},
        {"edit text onto a 60-character line: cut at 63", "disp\n<MA\n<i1\n<M" + x(60) + "\n", "12345",
         {"A", x(60) + "123"}, {}},
        {"eight 63-character lines and an edit text", "disp\n<i7\n" + lines_of("<M", eight_long), "999", eight_long, {}},
        {"marker 7 onto an empty eighth line", "disp\n" + lines_of("<M", {"1", "2", "3", "4", "5", "6", "7", ""}) + "<i7\n",
         "12", {"1", "2", "3", "4", "5", "6", "7", "12"}, {}},
        {"marker 0 appends nothing", "disp\n<MA\n<i0\n<MB\n", "12", {"A", "B"}, {}},
        {"marker 8 appends nothing", "disp\n<MA\n<i8\n<MB\n", "12", {"A", "B"}, {}},
        {"marker 9 appends nothing", "disp\n<MA\n<i9\n<MB\n", "12", {"A", "B"}, {}},
        {"marker x appends nothing", "disp\n<MA\n<ix\n<MB\n", "12", {"A", "B"}, {}},
        {"marker / appends nothing", "disp\n<MA\n<i/\n<MB\n", "12", {"A", "B"}, {}},
        {"header cut off", "disp", nullptr, {}, {}},
        {"notification header cut off", "notify", nullptr, {}, {}},
        {"half a header is no markup", "notif\n<MA\n", nullptr, {}, {}},
        {"tag cut off", "disp\n<", nullptr, {}, {}},
        {"last line without its newline", "disp\n<MLast line", nullptr, {"Last line"}, {}},
        {"marker cut off after <i", "disp\n<MA\n<i", "12", {"A"}, {}},
        {"marker cut off after its digit", "disp\n<MA\n<MB\n<i1", "12", {"A", "B12"}, {}},
        {"a text of only <i", "<i", "12", {}, {}},
        {"lines before the first header are dropped", "<i1\n<MOrphan\ndisp\n<MShown\n", "12", {"Shown", "12"}, {}},
        {"an empty tagged line ends the table", "disp\n<MFirst\n<M\n<MThird\n", nullptr, {"First"}, {}},
        // After a header the next line is not looked at for a header again.
        {"headers over and over", "disp\ndisp\nnotify\nnotify\ndisp\n<MA\n", nullptr, {"A"}, {"tify"}},
        {"nine notification lines: eight kept", "disp\n<MAbove\nnotify\n" + lines_of("<S", eight) + "<S9\n", nullptr,
         {"Above"}, eight},
        {"eight notification lines of 64 characters", "notify\n" + lines_of("<S", lines(8, x(64))), nullptr, {},
         lines(8, x(63))},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.edit) {
            send('i', c.page);
            send('m', c.edit);
        } else {
            send('T', c.page);
        }
        EXPECT_EQ(drawn(line_disp), c.disp);
        EXPECT_EQ(drawn(line_notify), c.notify);
        if (!c.notify.empty()) {
            EXPECT_EQ(notify_height, 13 * static_cast<int>(c.notify.size()) + 2);
        }
    }
    // A band of eight lines leaves a display area of four rows.
    send('T', "disp\n<M" + x(40) + "\n");
    EXPECT_EQ(drawn(line_disp), lines{x(40)});
    send('T', "notify\n<M \n");
    EXPECT_EQ(notify_height, 15);
    expect_serves_page();
}

TEST_F(MarkupLimits, MenusPastTheLimitsAreClipped)
{
    // clang-format off
    const struct {
        const char *name;
        std::string menu;
        lines shown;
        int no_centre_of_first;
        int style_of_first;
    } cases[] = {
        {"nine lines: eight shown", lines_of("", eight) + "9\n", eight, 0, 0},
        {"64 characters: cut to 63", x(64) + "\nTwo\n", {x(63), "Two"}, 0, 0},
        {"tags before 70 characters", "<Z<R" + x(70) + "\nTwo\n", {x(63), "Two"}, 1, 1},
        {"unknown tags are taken off", "<Q<FBack\n", {"Back"}, 0, STYLE_F},
        {"a lone < is text", "<\nA<\n", {"<", "A<"}, 0, 0},
        {"a line of tags only ends the menu", "One\n<Z<R\nThree\n", {"One"}, 0, 0},
        {"a last line without its newline", "One\nTwo", {"One", "Two"}, 0, 0},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        send('M', c.menu);
        EXPECT_EQ(drawn(menu_line), c.shown);
        EXPECT_EQ(menu_line[0].no_centre, c.no_centre_of_first);
        EXPECT_EQ(menu_line[0].style, c.style_of_first);
    }

    // The largest menu a request holds, scrolled as far as it goes: the
    // selection stops at the last line, and select reports a line of it.
    std::string big;
    for (int i = 0; big.size() + 200 < 9999; ++i)
        big += x(199) + "\n";
    send('M', big);
    const auto start = std::chrono::steady_clock::now();
    send('t', "7fffffff");
    std::printf("\"t 7fffffff\" on a menu of %zu bytes: %.3f s\n", big.size(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(conn->cursor, SCREEN_COLS * line_count(big.c_str()));
    key(0x11);
    const std::vector<test::Packet> got = client->wait_packets(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, 'C');
    const int choice = std::stoi(got[0].payload);
    EXPECT_GE(choice, 1);
    EXPECT_LE(choice, static_cast<int>(std::count(big.begin(), big.end(), '\n')));
    expect_serves_page();
}

}  // namespace
