// SPDX-License-Identifier: GPL-2.0-only
// Start-up: uisvr_init brings the subsystems up in order.
#include "main/startup.h"

#include <cstdlib>

#include "core/factory_reset.h"
#include "core/tap.h"
#include "core/uisvr.h"
#include "display/vk_window.h"
#include "keypad/dispatch.h"
#include "power/bl.h"
#include "power/oled.h"

namespace {

constexpr char log_module[] = "uisvr";

// A server that can serve no client is of no use to anyone: it ends, so that
// whoever started it sees the failure, instead of running on unreachable.
[[noreturn]] void uisvr_cannot_serve(const char *why)
{
    app_exit_failure("%s: no client can be served, exiting", why);
}

}  // namespace

int uisvr_init(void)
{
    auto *server = static_cast<uisvr_rec *>(calloc(1, sizeof(uisvr_rec)));
    if (!server) {
        UI_LOG(LOG_FAILED, "FAILED");
        uisvr_cannot_serve("no memory for the server record");
    }

    // A service stop (SIGTERM) or Ctrl-C ends the server cleanly from the loop.
    app_on_termination(server, uisvr_terminate);

    // Clients first: they may connect while the rest comes up.
    server->listen_fd = unix_listen(-1, "/tmp/uisvr.0");
    if (server->listen_fd < 0) {
        UI_LOG(LOG_FAILED, "FAILED");
        uisvr_cannot_serve("cannot listen on /tmp/uisvr.0");
    }
    register_sock(server->listen_fd, APP_READABLE, server, uisvr_listen_callback);
    // The protocol tap, when asked for, from the first connection on.
    tap_start();
    server->focus = nullptr;
    server->primary = nullptr;

    // The display: driver settings, fixed windows, start-up picture.
    vk_windows_init();

    // The keypad; something there that is no keypad is tried again later.
    if (keypad_start(server) < 0) {
        UI_LOG(LOG_SYS_ERROR, "SYS ERROR: %m");
        return -1;
    }
    // Multi-tap commit, menu auto-repeat, the FCN layer.
    keypad_create_timers(server);

    // Switches the display on and starts its power steps.
    oled_timer_init();
    server->backlight_timer = create_timer(BL_IDLE_MS, server, turn_off_backlight);
    turn_on_backlight(server);
    // A factory reset that a power cut broke off is finished, on the lit
    // display, before anything is served.
    reset_resume();
    return 0;
}
