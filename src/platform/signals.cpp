// SPDX-License-Identifier: GPL-2.0-only
// SIGTERM and SIGINT as an event of the loop: the signals are blocked and read
// from a signalfd watch, so the callback runs between other callbacks and no
// code at all runs in a signal handler.
#include <csignal>
#include <sys/signalfd.h>
#include <unistd.h>

#include "platform/app.h"
#include "platform/framework.h"

namespace {

constexpr char log_module[] = "signals";

int signal_fd = -1;
sigset_t mask_before;  // restored by app_reset
void *termination_context;
void (*termination_callback)(void *context, int signal);

sigset_t termination_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

// Signals that came together end the server once, for the first of them.
void on_signal(void *, int)
{
    signalfd_siginfo info;
    int first = 0;
    while (read(signal_fd, &info, sizeof info) == sizeof info)
        if (!first)
            first = static_cast<int>(info.ssi_signo);
    if (!first)
        return;
    platform::service_stopping();
    if (termination_callback)
        termination_callback(termination_context, first);
}

}  // namespace

int app_on_termination(void *context, void (*callback)(void *context, int signal))
{
    if (signal_fd < 0) {
        const sigset_t set = termination_signals();
        sigprocmask(SIG_BLOCK, &set, &mask_before);
        signal_fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
        if (signal_fd < 0) {
            UI_LOG(LOG_SYS_ERROR, "SYS ERROR: %m");
            sigprocmask(SIG_SETMASK, &mask_before, nullptr);
            return -1;
        }
        register_sock(signal_fd, APP_READABLE, nullptr, on_signal);
    }
    termination_context = context;
    termination_callback = callback;
    return 0;
}

// A signalfd wakes only the waits of the process that put it in the loop's
// epoll set; a child of fork puts it there anew to be woken by its own
// signals (it reads them from the same descriptor).
void platform::signals_after_fork()
{
    if (signal_fd < 0)
        return;
    unregister_sock(signal_fd, nullptr, on_signal);
    register_sock(signal_fd, APP_READABLE, nullptr, on_signal);
}

void platform::signals_forget()
{
    termination_callback = nullptr;
    if (signal_fd < 0)
        return;
    unregister_sock(signal_fd, nullptr, on_signal);
    close(signal_fd);
    signal_fd = -1;
    sigprocmask(SIG_SETMASK, &mask_before, nullptr);
}
