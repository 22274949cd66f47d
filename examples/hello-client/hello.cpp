// SPDX-License-Identifier: MIT
// hello-client: a first client of the UI server. It shows a menu of three
// greetings; a digit key or the select key on a line shows that greeting, and
// the back key (B) goes back to the menu. It ends when the server closes the
// connection.
#include <uiclient.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> greetings = {"Hello", "Bonjour", "Hallo"};

std::error_code show_menu(uiclient::client &ui)
{
    std::vector<std::string> items;
    for (std::size_t i = 0; i < greetings.size(); ++i)
        items.push_back(std::to_string(i + 1) + " " + greetings[i]);
    // A menu draws its lines over what is shown: a page first clears the
    // screen and puts the hint into the notification band.
    if (auto ec = ui.text_page(uiclient::page().notify("1-3 or OK: choose").str()))
        return ec;
    return ui.menu(uiclient::menu_text("Say it in", items));
}

std::error_code show_greeting(uiclient::client &ui, int item)
{
    return ui.text_page(uiclient::page().line(greetings[item - 1] + ", world!").notify("B: back").str());
}

}  // namespace

int main(int argc, char **argv)
{
    std::string socket = uiclient::socket_path();  // the terminal's /tmp/uisvr.0
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::printf("hello-client, uiclient %s\n", uiclient::version());
        return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "--root")
        socket = uiclient::socket_path(argv[2]);  // a simulated terminal, e.g. uisim's
    else if (argc != 1) {
        std::fprintf(stderr, "usage: hello-client [--root DIR | --version]\n");
        return 2;
    }

    uiclient::client ui;
    std::error_code ec = ui.connect(socket);
    if (!ec)
        ec = ui.wallpaper();  // the wallpaper and the title bar replace the start-up picture
    if (!ec)
        ec = show_menu(ui);
    bool on_menu = true;
    while (!ec) {
        std::optional<uiclient::event> ev;
        ec = ui.next_event(ev);
        if (ec || !ev)
            continue;
        int item = 0;
        if (on_menu && ev->kind == uiclient::event_kind::choice)
            item = ev->choice;  // the select key: the selected line, 1 until the menu moves it
        else if (on_menu && ev->kind == uiclient::event_kind::key && ev->key >= '1' && ev->key <= '3')
            item = ev->key - '0';
        if (item >= 1 && item <= static_cast<int>(greetings.size())) {
            ec = show_greeting(ui, item);
            on_menu = false;
        } else if (!on_menu && ev->kind == uiclient::event_kind::key && ev->key == 'B') {
            ec = show_menu(ui);
            on_menu = true;
        }
    }
    if (ec == uiclient::errc::disconnected)
        return 0;
    std::fprintf(stderr, "hello-client: %s: %s\n", socket.c_str(), ec.message().c_str());
    return 1;
}
