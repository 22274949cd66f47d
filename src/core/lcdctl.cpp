// SPDX-License-Identifier: GPL-2.0-only
// The text screen: a window of 7 rows of 26 columns onto the page text, the
// selected line and the menu steps. A screen row takes up to 26 characters; a
// newline ends it early, and a newline right after a full row belongs to it.
// Every scan stops at the end of the text; a connection without a page text
// has nothing to select and nothing to show.
#include "core/lcdctl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

int menu_item;

namespace {

constexpr char log_module[] = "lcdctl";

enum : int {
    BOTTOM_ROW = SCREEN_ROWS - 1,
    BOTTOM_ROW_CURSOR = SCREEN_COLS * BOTTOM_ROW,  // the cursor on the window's last row
};

int text_length(const char *text) { return text ? static_cast<int>(std::strlen(text)) : 0; }

// The position after the screen row that starts at pos.
int row_end(const char *text, int len, int pos)
{
    int end = pos;
    while (end < len && end - pos < SCREEN_COLS && text[end] != '\n')
        end++;
    if (end < len && text[end] == '\n')
        end++;
    return end;
}

// The position after a newline at pos, if one is there.
int past_newline(const char *text, int len, int pos)
{
    return pos < len && text[pos] == '\n' ? pos + 1 : pos;
}

// The start of the screen row before the one at top (2 <= top <= length):
// the last row of the line before when top starts a line, else the row above
// in the same line. An empty line is a row of its own. line is the start of
// the line that holds top - 1, or -1 when not known yet; it is kept for the
// next row up, so that a long line is scanned once and not once per row.
int row_before(const char *text, int top, int &line)
{
    const bool starts_line = text[top - 1] == '\n';
    int b = starts_line ? top - 2 : top - 1;
    if (starts_line || line < 0) {
        line = b;
        while (line >= 0 && text[line] != '\n')
            line--;
        line++;
    }
    if (b < line)
        return line;
    return line + SCREEN_COLS * ((b - line) / SCREEN_COLS);
}

// Where a move down puts line_start: the start of the next line, or 28
// characters on in a long one; at the last line it stays.
int next_selection(const char *text, int len, int line_start)
{
    for (int i = line_start; i < len;) {
        if (i - line_start > SCREEN_COLS)
            return i + 1;
        if (text[i++] == '\n')
            return i;
    }
    return line_start;
}

// Where a move up puts line_start: the newline before it (0 for the first
// line), 26 on from there when that is more than a row back.
int previous_selection(const char *text, int len, int line_start)
{
    int old_start = std::min(line_start, len);
    int at = old_start - 1;
    while (at >= 0 && text[at] != '\n')
        at--;
    int start = std::max(at, 0);
    if (old_start - start > SCREEN_COLS)
        start += SCREEN_COLS;
    return start;
}

// Rows 0 to 6 of cells from the text at pos: the screen writer without its trace.
void fill_screen(const char *text, int len, int pos, char *cells)
{
    if (pos < 0 || pos >= len)
        return;
    for (int row = 0; row < SCREEN_ROWS && pos < len; row++) {
        char *cell = cells + row * SCREEN_COLS;
        int end = row_end(text, len, pos);
        int col = 0;
        for (; pos < end && text[pos] != '\n'; pos++)
            cell[col++] = text[pos];
        if (pos < end) {
            std::memset(cell + col, ' ', SCREEN_COLS - col);
            pos = end;
        }
    }
}

// The window positions a run of moves passes through that can still show.
struct window_run {
    int moves = 0;
    int first = 0;
    int before_last = 0;
    int last = 0;
    void add(int top)
    {
        if (moves++ == 0)
            first = top;
        before_last = last;
        last = top;
    }
};

// The screen as the run's moves would each have written it, traced by the
// first and the last write only: every write traces the whole text, so a run
// over a large text would print it thousands of times. One line between the
// two counts the writes left out. Of those, only the one before the last
// still shows: down the text a move is made only where seven whole rows
// follow, so that write covers every cell and the last one leaves the end of
// its bottom row to it; up the text each write covers what the one before did.
void write_window_run(const char *text, int len, const window_run &run, char *cells)
{
    if (run.moves == 0)
        return;
    SCR_writebuf(text, run.first, cells);
    if (run.moves == 1)
        return;
    if (run.moves > 2) {
        trace_printf(TRACE_OUT, "text screen: %d window steps elided\n", run.moves - 2);
        fill_screen(text, len, run.before_last, cells);
    }
    SCR_writebuf(text, run.last, cells);
}

}  // namespace

void SCR_writebuf(const char *text, int pos, char *cells)
{
    trace_printf(TRACE_OUT, "text %s, pos %d \n", text ? text : "", pos);
    fill_screen(text, text_length(text), pos, cells);
}

void SCR_printscr(const char *cells)
{
    for (int row = 0; row < SCREEN_ROWS; row++)
        trace_printf(TRACE_OUT, "row %d: line %.*s\n", row, static_cast<int>(SCREEN_COLS),
                     cells + row * SCREEN_COLS);
}

void set_cursor(uisvr_rec *server, int cursor) { lcd_set_cursor(server, cursor); }

void lcd_set_cursor(uisvr_rec *server, int cursor)
{
    const uiconn_rec *conn = server->focus;
    if (!conn)
        return;
    SCR_printscr(conn->screen);
    if (cursor == 0)
        return;
    int y = std::clamp(cursor / SCREEN_COLS, 0, static_cast<int>(BOTTOM_ROW));
    UI_LOG(LOG_INFO, "y=%d %.*s", y, static_cast<int>(SCREEN_COLS), conn->screen + y * SCREEN_COLS);
}

int menu_choice(const char *text, int line_start)
{
    int line = 0;
    for (int i = 0; text && i < line_start && text[i]; i++)
        line += text[i] == '\n';
    return line;
}

int detect_if_have_menu_choice(const char *text) { return text && std::strchr(text, '\n') ? 1 : 0; }

// Every newline counts a line, and so does every run of 27 characters
// without one; a last line without a newline is not counted.
int line_count(const char *text)
{
    int count = 0;
    int col = 0;
    for (const char *c = text; c && *c; c++) {
        col++;
        if (*c == '\n') {
            col = 0;
            count++;
        }
        if (col > SCREEN_COLS) {
            count++;
            col = 0;
        }
    }
    return count;
}

int can_line_down(const char *text, int top)
{
    int len = text_length(text);
    if (top < 0 || top >= len)
        return 0;
    int pos = top;
    for (int row = 0; row < SCREEN_ROWS; row++) {
        if (pos >= len)
            return 0;
        pos = row_end(text, len, pos);
    }
    return past_newline(text, len, pos) < len ? 1 : 0;
}

// The selection moves to the next line (or 28 characters on in a long one);
// from the window's bottom row on, the window follows by one row.
void line_down(uiconn_rec *conn)
{
    const char *text = conn->text.get();
    int len = text_length(text);
    conn->line_start = next_selection(text, len, conn->line_start);
    int old_cursor = conn->cursor;
    if (conn->cursor < SCREEN_COLS * line_count(text))
        conn->cursor += SCREEN_COLS;
    if (old_cursor >= BOTTOM_ROW_CURSOR && can_line_down(text, conn->top)) {
        conn->top = row_end(text, len, conn->top);
        SCR_writebuf(text, conn->top, conn->screen);
    }
}

// The selection, the cursor and the window each go their own way: the
// selection until it stops at the last line, the cursor until its last row,
// the window once the cursor is on its bottom row and until seven rows no
// longer follow it. So each is stepped only while it moves, the window with a
// mark seven rows ahead of it in place of can_line_down().
void lines_down(uiconn_rec *conn, int count)
{
    const char *text = conn->text.get();
    int len = text_length(text);
    for (int i = 0; i < count; i++) {
        int next = next_selection(text, len, conn->line_start);
        if (next == conn->line_start)
            break;
        conn->line_start = next;
    }
    const int last_row = SCREEN_COLS * line_count(text);
    int steps = count;
    while (steps > 0 && conn->cursor < BOTTOM_ROW_CURSOR && conn->cursor < last_row) {
        conn->cursor += SCREEN_COLS;
        steps--;
    }
    if (steps <= 0 || conn->cursor < BOTTOM_ROW_CURSOR || conn->top < 0)
        return;
    if (conn->cursor < last_row)
        conn->cursor +=
            SCREEN_COLS * std::min(steps, (last_row - conn->cursor + SCREEN_COLS - 1) / SCREEN_COLS);
    window_run run;
    int top = conn->top;
    int ahead = top;
    for (int row = 0; row < SCREEN_ROWS; row++)
        ahead = row_end(text, len, ahead);
    while (run.moves < steps && past_newline(text, len, ahead) < len) {
        top = row_end(text, len, top);
        ahead = row_end(text, len, ahead);
        run.add(top);
    }
    conn->top = top;
    write_window_run(text, len, run, conn->screen);
}

// The selection moves back to the newline before it (never onto the first
// row); the window moves back one row while it is not at the start.
void line_up(uiconn_rec *conn)
{
    const char *text = conn->text.get();
    int len = text_length(text);
    if (conn->cursor > SCREEN_COLS) {
        conn->line_start = previous_selection(text, len, conn->line_start);
        conn->cursor -= SCREEN_COLS;
    }
    int top = std::min(conn->top, len);
    if (top <= 1) {
        conn->top = 0;
        return;
    }
    int line = -1;
    conn->top = row_before(text, top, line);
    SCR_writebuf(text, conn->top, conn->screen);
}

// As in lines_down(), each part is stepped only while it moves: the
// selection until it reaches the first line, the window until its start.
void lines_up(uiconn_rec *conn, int count)
{
    if (count <= 0)
        return;
    const char *text = conn->text.get();
    int len = text_length(text);
    if (conn->cursor > SCREEN_COLS) {
        int steps = std::min(count, (conn->cursor - 1) / SCREEN_COLS);
        conn->cursor -= SCREEN_COLS * steps;
        for (int i = 0; i < steps; i++) {
            int previous = previous_selection(text, len, conn->line_start);
            if (previous == conn->line_start)
                break;
            conn->line_start = previous;
        }
    }
    window_run run;
    int top = std::min(conn->top, len);
    int line = -1;
    while (run.moves < count && top > 1) {
        top = row_before(text, top, line);
        run.add(top);
    }
    // A step that finds the window at its start puts it at 0.
    conn->top = run.moves < count ? 0 : top;
    write_window_run(text, len, run, conn->screen);
}

// Up from the first item wraps to the last.
void menu_step_up(uiconn_rec *conn)
{
    if (--menu_item != 0) {
        line_up(conn);
        return;
    }
    lines_down(conn, conn->menu_lines);
    menu_item = conn->menu_lines;
}

// Down from the last item wraps to the first.
void menu_step_down(uiconn_rec *conn)
{
    if (++menu_item != conn->menu_lines + 1) {
        line_down(conn);
        return;
    }
    lines_up(conn, conn->menu_lines);
    menu_item = 1;
}

void menu_step(uiconn_rec *conn, int direction)
{
    if (direction == SCROLL_UP)
        menu_step_up(conn);
    else
        menu_step_down(conn);
}
