// SPDX-License-Identifier: GPL-2.0-only
// The uisvr process: real-time scheduling, the framework, the server, the loop.
#include <csignal>
#include <sched.h>

#include "core/uisvr.h"

static constexpr char log_module[] = "main";

int main(int argc, char **argv)
{
    // Key and display handling must not wait behind the terminal's other work.
    sched_param param{};
    param.sched_priority = 80;
    if (sched_setscheduler(0, SCHED_RR, &param) < 0)
        trace_printf(TRACE_ERR, "set scheduler failed: %m\n");

    signal(SIGCHLD, SIG_IGN);
    // A client or device that goes away must cost an error return, not the process.
    signal(SIGPIPE, SIG_IGN);

    app_init(argc, argv, 0, "uisvr");
    if (uisvr_init() < 0)
        UI_LOG(LOG_INFO, "UI sever initialize failed!\n");

    // Even a half-built server serves what it registered. The loop ends on
    // SIGTERM or SIGINT; what the log holds is handed on before the exit.
    app_run();
    app_reset();
    return 0;
}
