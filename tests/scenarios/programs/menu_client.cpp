// SPDX-License-Identifier: GPL-2.0-only
// A menu application: on the key "1" it draws its menu with the second item
// selected, one call of the client library that sends the menu and its "t"
// in one write, as an application that restores the line last chosen does;
// on a choice it shows it on a text page. Run by the menu-race test, a
// thousand times over.
#include <cstdio>
#include <optional>
#include <string>

#include "uiclient.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: menu_client ROOT\n");
        return 2;
    }
    uiclient::client ui;
    if (ui.connect(uiclient::socket_path(argv[1])) || ui.text_page("disp\n<MReady\n")) {
        std::fprintf(stderr, "menu: cannot reach the server\n");
        return 1;
    }
    std::printf("menu: ready\n");
    std::fflush(stdout);
    for (std::optional<uiclient::event> e; !ui.next_event(e);) {
        std::error_code ec;
        if (e && e->kind == uiclient::event_kind::key && e->key == '1')
            ec = ui.menu("Pick\nOne\nTwo\nThree", 2);
        else if (e && e->kind == uiclient::event_kind::choice)
            ec = ui.text_page("disp\n<MChose " + std::to_string(e->choice) + "\n");
        if (ec)
            return 1;
    }
    return 1;
}
