// SPDX-License-Identifier: GPL-2.0-only
// Screen markup and composition: a page's display and notification sections
// and its edit-line marker become line_disp and line_notify, a menu text
// becomes menu_line, and each table is drawn into its area of the screen;
// oled_refresh composes the focus connection's page with the volume popup.
//
// Where a text is malformed the parser keeps to these rules:
// - Parsing stops at the end of the text, and the end ends the line in
//   progress: a last line without its newline is kept, and a header, tag or
//   marker cut short consumes what there is of it.
// - Text lines before the first section header (possible after an opening
//   "<i" marker) belong to no table and are dropped.
// - A section or a menu keeps its first 8 lines and a line its first 63
//   characters, also after the edit text is appended; the rest is dropped.
// - Only the markers "<i1" to "<i7" name a line the edit text can go to; any
//   other character after "<i" appends nothing.
// - In a menu, a "<" that ends its line has no letter to make a tag of and
//   is shown as text.
#include "display/markup.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "display/vk_window.h"
#include "platform/app.h"

int notify_height;
window *notify_window;
window *disp_window;

namespace {

constexpr int TITLE_BAR_HEIGHT = 18;

struct section_header {
    const char *word;
    line_rec *table;
};
// Tested in this order at every line start, so "disp" right after the
// "notify" header line is an ordinary text line.
constexpr section_header section_headers[] = {{"disp", line_disp}, {"notify", line_notify}};
constexpr const char *page_starts[] = {"disp", "notify", "<i"};

struct menu_tag {
    char letter;
    int line_rec::*field;
    int value;
};
constexpr menu_tag menu_tags[] = {
    {'Z', &line_rec::no_centre, 1},
    {'R', &line_rec::style, STYLE_REVERSE},
    {'F', &line_rec::style, STYLE_F},
};

bool starts_with(const char *p, const char *word) { return strncmp(p, word, strlen(word)) == 0; }

// p moved on by n characters, but never past the end of the text.
const char *skip(const char *p, size_t n) { return p + strnlen(p, n); }

void clear_table(line_rec *table) { std::fill_n(table, LINE_TABLE_SIZE, line_rec{}); }

// Appends n characters of text to the line, as many as fit.
void append_text(line_rec &line, const char *text, size_t n)
{
    n = std::min(n, static_cast<size_t>(LINE_CHARS - line.len));
    memcpy(line.chars + line.len, text, n);
    line.len += static_cast<int>(n);
    line.chars[line.len] = '\0';
}

// Fills line_disp and line_notify from the page; returns the edit line.
int parse_page(const char *p)
{
    line_rec *table = nullptr;
    int line = 0;
    int edit_line = -1;
    while (*p) {
        for (const section_header &header : section_headers) {
            if (starts_with(p, header.word)) {
                clear_table(header.table);
                table = header.table;
                line = 0;
                p = skip(p, strlen(header.word) + 1);
            }
        }
        if (*p == '\0')
            break;
        if (*p == '\n') {
            ++p;
            continue;
        }
        if (starts_with(p, "<i")) {
            edit_line = p[2] - '0';
            p = skip(p, 4);
            continue;
        }
        p = skip(p, 2);
        const size_t n = strcspn(p, "\n");
        if (table && line < LINE_TABLE_SIZE)
            append_text(table[line], p, n);
        p = skip(p + n, 1);
        ++line;
    }
    return edit_line;
}

// Sets the font of every line of the table; returns the number of lines.
int set_fonts(line_rec *lines, const font_desc *font)
{
    int n = 0;
    for (; n < LINE_TABLE_SIZE && lines[n].len != 0; ++n)
        lines[n].font = font;
    return n;
}

// The largest font in which the line fits the screen's width.
const font_desc *display_font(int len)
{
    if (len < SCREEN_WIDTH / large_font->width)
        return large_font;
    if (len < SCREEN_WIDTH / middle_font->width)
        return middle_font;
    return small_font;
}

// Creates a full-width area, draws the table into it and destroys it again.
void draw_area(window *&area, line_rec *lines, int y, int height, colour bg, colour fg, const char *name)
{
    area = create_window(0, y, SCREEN_WIDTH, height, bg, fg, root, name, 0, 0);
    if (!area)
        return;
    draw_lines(lines, area);
    destroy_window(area);
    area = nullptr;
}

// One menu line from n characters of text: its leading tags, then its text.
void set_menu_line(line_rec &line, const char *p, size_t n)
{
    line.font = small_font;
    for (; n >= 2 && p[0] == '<'; p += 2, n -= 2) {
        for (const menu_tag &tag : menu_tags) {
            if (tag.letter == p[1])
                line.*tag.field = tag.value;
        }
    }
    append_text(line, p, n);
}

// Fills menu_line from entry k on with the lines of text, the end of the
// text ending the last one; returns the entry after them.
int fill_menu(const char *p, int k)
{
    for (; k < LINE_TABLE_SIZE; ++k) {
        const size_t n = strcspn(p, "\n");
        set_menu_line(menu_line[k], p, n);
        if (p[n] == '\0')
            return k + 1;
        p += n + 1;
    }
    return k;
}

}  // namespace

bool is_page_markup(const char *text)
{
    return text && std::any_of(std::begin(page_starts), std::end(page_starts),
                               [text](const char *start) { return starts_with(text, start); });
}

void show_string(const char *text, const char *edit, int full, const char *extension)
{
    clear_table(line_disp);
    clear_table(line_notify);
    if (!is_page_markup(text))
        return;
    const int edit_line = parse_page(text);
    if (line_notify[0].len > 0)
        draw_notify_window();
    if (line_disp[0].len == 0)
        return;
    if (edit && edit_line >= 1 && edit_line < LINE_TABLE_SIZE)
        append_text(line_disp[edit_line], edit, strlen(edit));
    draw_disp_window(full, extension);
}

// The band's height leaves two rows per line; draw_lines still stacks the
// lines without gaps and centres the block by its margin.
void draw_notify_window(void)
{
    const int n = set_fonts(line_notify, small_font);
    notify_height = n * (small_font->height + 2) + 2;
    draw_area(notify_window, line_notify, 0, notify_height, COLOUR_BLACK, COLOUR_WHITE, "notify");
}

void draw_disp_window(int full, const char *extension)
{
    if (!full)
        uisvr_load_title(extension);
    for (int k = 0; k < LINE_TABLE_SIZE && line_disp[k].len != 0; ++k)
        line_disp[k].font = display_font(line_disp[k].len);
    const int height = (full ? SCREEN_HEIGHT : SCREEN_HEIGHT - TITLE_BAR_HEIGHT) - notify_height;
    draw_area(disp_window, line_disp, notify_height, height, COLOUR_NONE, COLOUR_BLACK, "disp");
}

// A menu covers the title bar: it reaches from the band to the top row.
void draw_menu_window(void)
{
    set_fonts(menu_line, small_font);
    draw_area(disp_window, menu_line, notify_height, SCREEN_HEIGHT - notify_height, COLOUR_NONE, COLOUR_BLACK,
              "disp");
}

// The menu and the extra text are shown as if joined by a newline: the
// text's lines follow the menu's.
void show_menu(const char *menu, const char *text)
{
    clear_table(menu_line);
    const int next = fill_menu(menu ? menu : "", 0);
    if (text && *text)
        fill_menu(text, next);
    draw_menu_window();
    sync_fb_traced("window", __func__, __LINE__);
}

// The sync traces of show_menu and oled_refresh name the sources they have
// always named, window and vk_window: readers of the log look for them there.
void oled_refresh(uisvr_rec *server, const char *extension)
{
    const uiconn_rec *conn = server->focus;
    show_string(conn->text.get(), conn->edit.get(), mode_is_full(conn->mode) ? 1 : 0, extension);
    if (show_vol_state >= 0) {
        trace_printf(TRACE_ERR, "oled_refresh(): show vol icon\n");
        show_vol_icon(show_vol_state);
    }
    sync_fb_traced("vk_window", __func__, __LINE__);
}
