// SPDX-License-Identifier: GPL-2.0-only
// The factory reset's sequence: each step shown on the display, the erase
// that keeps the counters (storage/reset.h), four seconds for the user to
// read the result, and the reboot request to the service controller. The
// journal the erase keeps is cleared only once the request is written, so
// that every start asks for the reboot until one is requested.
#include "core/factory_reset.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>

#include "core/uisvr.h"
#include "display/markup.h"
#include "display/window.h"
#include "platform/app.h"
#include "platform/device.h"
#include "storage/reset.h"

namespace {

constexpr char reboot_request[] = "start reboot";

// A trace line on standard output.
void say(const char *line) { trace_printf(TRACE_OUT, "%s", line); }

void show_screen(const char *markup)
{
    show_string(markup, nullptr, 0, uisvr_title_extension());
    sync_fb();
}

// Until the request is written every start asks again.
int request_reboot()
{
    show_screen("disp\n<MReboot.\n\nnotify\n<M \n");
    const int result = reboot_device();
    if (result == 0)
        reset_clear_journal();
    return result;
}

// The reset with its screens and lines, then the reboot request. record is
// the counters record to keep; null: the settings' values now.
int reset_sequence(const std::string *record)
{
    struct outcome {
        const char *line;
        const char *screen;
    };
    static constexpr outcome failed = {" RESET syscfg fail !!!! \n ",
                                       "disp\n<MReset Failed\n\nnotify\n<M \n"};
    static constexpr outcome succeeded = {"Reset success\n", "disp\n<MReset Success !\n\nnotify\n<M \n"};

    say("!!!!!!  reset system config !!!!!!!!!!!\n");
    show_screen("disp\n<MFactory Reset\n");
    const int erased = record ? reset_keeping(*record) : reset();
    const outcome &result = erased < 0 ? failed : succeeded;
    say(result.line);
    show_screen(result.screen);
    app_sleep(4);
    return request_reboot();
}

// The service controller's channel, a FIFO (or a socket, reached as a
// simulated device). Nothing else takes the request: a link there could
// point the write at any file. No reader (ENXIO) or no channel at all means
// no service controller and is silent.
int open_service_channel()
{
    static constexpr char other_kind[] = "is not a FIFO or a socket";
    const int fd = dev_open("/tmp/svcctl", O_WRONLY | O_NONBLOCK | O_NOFOLLOW);
    const char *refused = fd >= 0           ? (dev_is_channel(fd) ? nullptr : other_kind)
                          : errno == ELOOP  ? "is a symbolic link"
                          : errno == EISDIR ? other_kind
                                            : nullptr;
    if (!refused)
        return fd;
    trace_printf(TRACE_ERR | TRACE_FAULT, "reboot_device: /tmp/svcctl %s: refused\n", refused);
    if (fd >= 0)
        dev_close(fd);
    return -1;
}

}  // namespace

int reboot_device(void)
{
    // The terminal reboots soon after: what the reset printed is handed on
    // first, as far as the reader takes it within the bound.
    app_flush_output(OUTPUT_FLUSH_WAIT_MS);
    const int fd = open_service_channel();
    if (fd < 0)
        return -1;
    const ssize_t written = dev_write(fd, reboot_request, strlen(reboot_request));
    dev_close(fd);
    if (written < 0) {
        // "occured" is the message as the terminal's logs have it: spelt so on purpose.
        trace_printf(TRACE_ERR | TRACE_FAULT, "write occured error\n");
        return -1;
    }
    return 0;
}

int reset_syscfg(void) { return reset_sequence(nullptr); }

int reset_resume(void)
{
    const journal_found found = reset_find_journal();
    switch (found.state) {
    case journal_found::erasing:
        say("factory reset broken off: finishing it\n");
        reset_sequence(&found.record);
        return 1;
    case journal_found::reboot_pending:
        say("factory reset done, reboot not requested: requesting it\n");
        request_reboot();
        return 1;
    case journal_found::torn:
    case journal_found::absent:
        break;
    }
    return 0;
}
