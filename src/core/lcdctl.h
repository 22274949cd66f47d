// SPDX-License-Identifier: GPL-2.0-only
// The text screen behind menu selection: a 7 x 26 character window onto the
// page text, the selected line, and the menu steps.
#pragma once

#include "records/records.h"

extern int menu_item;  // selected menu line, from 1; shared by all connections

enum scroll_direction : int { SCROLL_DOWN = 0, SCROLL_UP = 1 };

void SCR_writebuf(const char *text, int pos, char *cells);
void SCR_printscr(const char *cells);
void set_cursor(uisvr_rec *server, int cursor);
void lcd_set_cursor(uisvr_rec *server, int cursor);
int menu_choice(const char *text, int line_start);
int detect_if_have_menu_choice(const char *text);
int line_count(const char *text);
int can_line_down(const char *text, int top);
void line_down(uiconn_rec *conn);
void line_up(uiconn_rec *conn);
// The same as count calls of line_down() or line_up(), in time linear in the
// text whatever the count. Of the window's moves only the first and the last
// are traced, with a line between them that counts the others.
void lines_down(uiconn_rec *conn, int count);
void lines_up(uiconn_rec *conn, int count);
// One menu step by the shared menu_item, wrapping around at either end.
void menu_step_up(uiconn_rec *conn);
void menu_step_down(uiconn_rec *conn);
// menu_step_up() or menu_step_down() by a scroll_direction.
void menu_step(uiconn_rec *conn, int direction);
