// SPDX-License-Identifier: GPL-2.0-only
// An application written the way the client library invites: a screen and
// its setting in two calls. On the key "1" it puts up either its menu and
// then moves the selection one line down (ui.menu, then ui.scroll), or an
// input screen and then chooses letter entry (ui.input_screen, then
// ui.set_input_method). Between the two calls it spends WORK_US
// microseconds blocked outside the library, as an application does that
// reads the line last chosen from the flash. A choice or a submitted text is
// shown on a page. Run by the race tests, a thousand times over. In "deaf"
// mode it puts up its page and never reads its connection again.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include "uiclient.h"

namespace {

enum class mode { menu, input, deaf };

std::error_code show(uiclient::client &ui, mode m, std::chrono::microseconds work)
{
    if (m == mode::menu) {
        if (auto ec = ui.menu("Pick\nOne\nTwo\nThree"))
            return ec;
        std::this_thread::sleep_for(work);
        return ui.scroll(1);
    }
    if (auto ec = ui.input_screen(uiclient::page().line("Name").edit_line().str()))
        return ec;
    std::this_thread::sleep_for(work);
    return ui.set_input_method(uiclient::input_method::alphabet);
}

}  // namespace

int main(int argc, char **argv)
{
    const char *const modes[] = {"menu", "input", "deaf"};
    const auto known = std::find_if(std::begin(modes), std::end(modes), [&](const char *name) {
        return argc > 2 && std::strcmp(argv[2], name) == 0;
    });
    if (argc < 3 || argc > 4 || known == std::end(modes)) {
        std::fprintf(stderr, "usage: sdk_client ROOT menu|input|deaf [WORK_US]\n");
        return 2;
    }
    const mode m = static_cast<mode>(known - std::begin(modes));
    const std::chrono::microseconds work(argc > 3 ? std::atoi(argv[3]) : 0);
    uiclient::client ui;
    if (ui.connect(uiclient::socket_path(argv[1])) || ui.text_page("disp\n<MReady\n")) {
        std::fprintf(stderr, "sdk: cannot reach the server\n");
        return 1;
    }
    std::printf("sdk: ready\n");
    std::fflush(stdout);
    while (m == mode::deaf)
        pause();
    bool asking = false;  // the menu or the input screen is up
    for (std::optional<uiclient::event> e; !ui.next_event(e);) {
        std::error_code ec;
        if (!asking && e->kind == uiclient::event_kind::key && e->key == '1') {
            asking = true;
            ec = show(ui, m, work);
        } else if (asking && e->kind == uiclient::event_kind::choice) {
            asking = false;
            ec = ui.text_page("disp\n<MChose " + std::to_string(e->choice) + "\n");
        } else if (asking && e->kind == uiclient::event_kind::input) {
            asking = false;
            ec = ui.text_page("disp\n<MTyped " + e->text + "\n");
        }
        if (ec)
            return 1;
    }
    return 1;
}
