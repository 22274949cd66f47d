// SPDX-License-Identifier: GPL-2.0-only
// A menu application: on the key "1" it draws its menu and moves the
// selection one line down with "t", both in one write, as an application
// that restores the line last chosen does; on a choice it shows it on a
// text page. Run by the menu-race test, a thousand times over.
#include <cerrno>
#include <cstdio>
#include <optional>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "uiclient.h"
#include "uiclient_wire.h"

namespace {

bool send_all(int fd, const std::string &bytes)
{
    for (size_t sent = 0; sent < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + sent, bytes.size() - sent);
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, -1);
            continue;
        }
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// The menu with its second item selected.
bool draw_menu(int fd)
{
    std::string menu, scroll;
    return !uiclient::frame_request('M', "Pick\nOne\nTwo\nThree", menu) &&
           !uiclient::frame_request('t', "1", scroll) && send_all(fd, menu + scroll);
}

}  // namespace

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
        bool ok = true;
        if (e && e->kind == uiclient::event_kind::key && e->key == '1')
            ok = draw_menu(ui.fd());
        else if (e && e->kind == uiclient::event_kind::choice)
            ok = !ui.text_page("disp\n<MChose " + std::to_string(e->choice) + "\n");
        if (!ok)
            return 1;
    }
    return 1;
}
