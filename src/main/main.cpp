// SPDX-License-Identifier: GPL-2.0-only
// The uisvr process: real-time scheduling, the framework, the server, the loop.
#include <cerrno>
#include <csignal>
#include <sched.h>

#include "main/startup.h"
#include "platform/app.h"
#include "uisvr_version.h"

namespace {

constexpr char log_module[] = "main";

}  // namespace

int main(int argc, char **argv)
{
    // Key and display handling must not wait behind the terminal's other work.
    sched_param param{};
    param.sched_priority = 80;
    const int sched_error = sched_setscheduler(0, SCHED_RR, &param) < 0 ? errno : 0;

    signal(SIGCHLD, SIG_IGN);
    // A client or device that goes away must cost an error return, not the process.
    signal(SIGPIPE, SIG_IGN);

    app_init(argc, argv, 0, "uisvr");
    // Reported once the options are known, so that --syslog takes it too.
    if (sched_error) {
        errno = sched_error;
        trace_printf(TRACE_ERR | TRACE_FAULT, "set scheduler failed: %m\n");
    }
    if (uisvr_init() < 0)
        // "UI sever" is the message as the terminal's logs have it: spelt so on purpose.
        UI_LOG(LOG_INFO, "UI sever initialize failed!\n");

    // Even a half-built server serves what it registered: it is ready, and
    // whoever waits for that (an init script, the service manager) is told.
    app_ready();
    UI_LOG(LOG_INFO, "uisvr %s (commit %s) serving /tmp/uisvr.0", UISVR_VERSION, uisvr_commit);
    // The loop ends on SIGTERM or SIGINT; what the log holds is handed on
    // before the exit.
    app_run();
    app_reset();
    return 0;
}
