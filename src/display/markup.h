// SPDX-License-Identifier: GPL-2.0-only
// Screen markup and composition: parses a page into the line tables and
// draws the notification band, the display area and menus; the redraw of the
// focus connection's page. A page drawn outside the full-screen modes gets a
// title bar rebuilt with the extension number its caller hands in.
#pragma once

#include "display/font.h"
#include "records/records.h"

extern int notify_height;
extern window *notify_window;
extern window *disp_window;

// Whether text is page markup, the only text that is drawn: it begins with
// "disp", "notify" or "<i".
bool is_page_markup(const char *text);
void show_string(const char *text, const char *edit, int full, const char *extension);
void draw_notify_window(void);
void draw_disp_window(int full, const char *extension);
void draw_menu_window(void);
void show_menu(const char *menu, const char *text);
// Redraws the focus connection's page and sends the frame. Only while focus
// is non-null.
void oled_refresh(uisvr_rec *server, const char *extension);
