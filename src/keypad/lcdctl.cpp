// SPDX-License-Identifier: GPL-2.0-only
// The text screen: a window of 7 rows of 26 columns onto the page text, the
// selected line and the menu steps. A screen row takes up to 26 characters; a
// newline ends it early, and a newline right after a full row belongs to it.
// Every scan stops at the end of the text; a connection without a page text
// has nothing to select and nothing to show.
#include "keypad/lcdctl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "power/bl.h"

static constexpr char log_module[] = "lcdctl";

int menu_item;
int scroll_dir;

enum : int {
    BOTTOM_ROW = SCREEN_ROWS - 1,
    BOTTOM_ROW_CURSOR = SCREEN_COLS * BOTTOM_ROW,  // the cursor on the window's last row
};

static int text_length(const char *text) { return text ? static_cast<int>(std::strlen(text)) : 0; }

// The position after the screen row that starts at pos.
static int row_end(const char *text, int len, int pos)
{
    int end = pos;
    while (end < len && end - pos < SCREEN_COLS && text[end] != '\n')
        end++;
    if (end < len && text[end] == '\n')
        end++;
    return end;
}

// The start of the screen row before the one at top (2 <= top <= length):
// the last row of the line before when top starts a line, else the row above
// in the same line. An empty line is a row of its own.
static int row_before(const char *text, int top)
{
    int b = text[top - 1] == '\n' ? top - 2 : top - 1;
    int line = b;
    while (line >= 0 && text[line] != '\n')
        line--;
    line++;
    if (b < line)
        return line;
    return line + SCREEN_COLS * ((b - line) / SCREEN_COLS);
}

void SCR_writebuf(const char *text, int pos, char *cells)
{
    trace_printf(TRACE_OUT, "text %s, pos %d \n", text ? text : "", pos);
    int len = text_length(text);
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
    if (pos < len && text[pos] == '\n')
        pos++;
    return pos < len ? 1 : 0;
}

// The selection moves to the next line (or 28 characters on in a long one);
// from the window's bottom row on, the window follows by one row.
void line_down(uiconn_rec *conn)
{
    const char *text = conn->text.get();
    int len = text_length(text);
    for (int i = conn->line_start; i < len;) {
        if (i - conn->line_start > SCREEN_COLS) {
            conn->line_start = i + 1;
            break;
        }
        if (text[i++] == '\n') {
            conn->line_start = i;
            break;
        }
    }
    int old_cursor = conn->cursor;
    if (conn->cursor < SCREEN_COLS * line_count(text))
        conn->cursor += SCREEN_COLS;
    if (old_cursor >= BOTTOM_ROW_CURSOR && can_line_down(text, conn->top)) {
        conn->top = row_end(text, len, conn->top);
        SCR_writebuf(text, conn->top, conn->screen);
    }
}

// The selection moves back to the newline before it (never onto the first
// row); the window moves back one row while it is not at the start.
void line_up(uiconn_rec *conn)
{
    const char *text = conn->text.get();
    int len = text_length(text);
    if (conn->cursor > SCREEN_COLS) {
        int old_start = std::min(conn->line_start, len);
        int at = old_start - 1;
        while (at >= 0 && text[at] != '\n')
            at--;
        int start = std::max(at, 0);
        if (old_start - start > SCREEN_COLS)
            start += SCREEN_COLS;
        conn->line_start = start;
        conn->cursor -= SCREEN_COLS;
    }
    int top = std::min(conn->top, len);
    if (top <= 1) {
        conn->top = 0;
        return;
    }
    conn->top = row_before(text, top);
    SCR_writebuf(text, conn->top, conn->screen);
}

// Up from the first item wraps to the last.
void menu_step_up(uiconn_rec *conn)
{
    if (--menu_item != 0) {
        line_up(conn);
        return;
    }
    for (int i = 0; i < conn->menu_lines; i++)
        line_down(conn);
    menu_item = conn->menu_lines;
}

// Down from the last item wraps to the first.
void menu_step_down(uiconn_rec *conn)
{
    if (++menu_item != conn->menu_lines + 1) {
        line_down(conn);
        return;
    }
    for (int i = 0; i < conn->menu_lines; i++)
        line_up(conn);
    menu_item = 1;
}

// The auto-repeat of the menu keys; it ends when the focus leaves its menu.
void menu_scrolling(void *context)
{
    auto *server = static_cast<uisvr_rec *>(context);
    uiconn_rec *conn = server->focus;
    if (!conn)
        return;
    stop_timer(server->scroll_timer);
    if (conn->mode != MODE_MENU)
        return;
    turn_on_backlight(server);
    start_timer(server->scroll_timer, 1);
    if (scroll_dir == SCROLL_UP)
        menu_step_up(conn);
    else
        menu_step_down(conn);
    uisvr_update_screen(server);
}
