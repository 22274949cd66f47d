// SPDX-License-Identifier: GPL-2.0-only
// The factory reset: erase the settings partitions while keeping the two
// counters in the registry, show each step on the display, and ask the
// service controller to reboot.
#include "storage/reset.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>

#include "display/markup.h"
#include "display/window.h"
#include "platform/app.h"
#include "platform/device.h"
#include "storage/registry.h"

namespace {

constexpr int ERASE_BLOCK = 4096;
constexpr int COUNTERS_SIZE = 1024;
constexpr char reboot_request[] = "start reboot";

// A trace line on standard output.
void say(const char *line) { trace_printf(TRACE_OUT, "%s", line); }

void show_screen(const char *markup)
{
    show_string(markup, nullptr, 0);
    sync_fb();
}

// A setting's value, or an empty one when it is not set.
std::string setting(const char *name)
{
    const char *value = getsyscfg(name);
    return value ? value : "";
}

// Zero-fills the partition up to its end: writes go on until one takes
// nothing or fails.
int erase_partition(const char *path)
{
    static constexpr std::array<unsigned char, ERASE_BLOCK> zeros{};
    const int fd = dev_open(path, O_WRONLY);
    if (fd < 0) {
        trace_printf(TRACE_ERR | TRACE_FAULT, "cannot open %s: %m\n", path);
        return -1;
    }
    while (dev_write(fd, zeros.data(), zeros.size()) > 0) {
    }
    dev_sync();
    dev_close(fd);
    return 0;
}

void save_counters(const std::string &uptime, const std::string &boot_cycles)
{
    char record[COUNTERS_SIZE] = {};
    snprintf(record, sizeof record, "UPTIME_COUNTER=\"%s\"\nBOOT_CYCLE_COUNTER=\"%s\"\n", uptime.c_str(),
             boot_cycles.c_str());
    if (write_registry("syscfg", record, static_cast<int>(strlen(record))) < 0)
        trace_printf(TRACE_ERR | TRACE_FAULT, "%s:%d:Save counter error.\n", "reset", __LINE__);
}

}  // namespace

int reset(void)
{
    // Copied first: the lookup's string is overwritten by the next one, and
    // the registry holding them is about to be erased.
    const std::string uptime = setting("UPTIME_COUNTER");
    const std::string boot_cycles = setting("BOOT_CYCLE_COUNTER");

    if (erase_partition("/dev/fla5") < 0)
        return -1;
    save_counters(uptime, boot_cycles);
    if (erase_partition("/dev/fla6") < 0 || erase_partition("/dev/fla7") < 0)
        return -1;
    return 0;
}

int reboot_device(void)
{
    // The terminal reboots soon after: what the reset printed is handed on
    // first, as far as the reader takes it within the bound.
    app_flush_output(OUTPUT_FLUSH_WAIT_MS);
    const int fd = dev_open("/tmp/svcctl", O_WRONLY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    const ssize_t written = dev_write(fd, reboot_request, strlen(reboot_request));
    dev_close(fd);
    if (written < 0) {
        trace_printf(TRACE_ERR | TRACE_FAULT, "write occured error\n");
        return -1;
    }
    return 0;
}

int reset_syscfg(void)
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
    const outcome &result = reset() < 0 ? failed : succeeded;
    say(result.line);
    show_screen(result.screen);
    app_sleep(4);
    show_screen("disp\n<MReboot.\n\nnotify\n<M \n");
    return reboot_device();
}
