// SPDX-License-Identifier: GPL-2.0-only
// The factory reset: erase the settings partitions while keeping the two
// counters in the registry, show each step on the display, and ask the
// service controller to reboot. The counters record is sealed into the reset
// journal before anything is erased and the journal is cleared only once the
// reboot is requested, so that a power cut or a kill at any point leaves
// either the terminal as it was or a reset the next start finishes.
#include "storage/reset.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>

#include "display/markup.h"
#include "display/window.h"
#include "platform/app.h"
#include "platform/device.h"
#include "storage/registry.h"
#include "storage/reset_journal.h"

namespace {

constexpr int ERASE_BLOCK = 4096;
// The terminal's settings partitions are 64 blocks of 4096 bytes. A device
// that reports no size of its own is erased that far and no further.
constexpr long long PARTITION_SIZE = 64LL * ERASE_BLOCK;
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

// The counters record of the two settings as they are now.
std::string counters_record()
{
    char record[COUNTERS_SIZE] = {};
    snprintf(record, sizeof record, "UPTIME_COUNTER=\"%s\"\nBOOT_CYCLE_COUNTER=\"%s\"\n",
             setting("UPTIME_COUNTER").c_str(), setting("BOOT_CYCLE_COUNTER").c_str());
    return record;
}

// Non-blocking, so that a FIFO in a partition's place refuses at once
// instead of waiting for a reader.
int open_partition(const char *path, int flags)
{
    const int fd = dev_open(path, flags | O_NONBLOCK);
    if (fd < 0)
        trace_printf(TRACE_ERR | TRACE_FAULT, "cannot open %s: %m\n", path);
    return fd;
}

// A regular file is as long as it is when opened, a block device as large as
// it says; anything else has the documented size.
long long partition_size(int fd)
{
    const long long size = dev_size(fd);
    return size >= 0 ? size : PARTITION_SIZE;
}

// Zero-fills bytes from to end of the partition, in 4096-byte writes: no
// more of them than the span has blocks, none past its end, and none after
// one that takes nothing or fails. A device that cannot seek is written from
// where it stands, which is right only from its start.
void erase_span(int fd, long long from, long long end)
{
    static constexpr std::array<unsigned char, ERASE_BLOCK> zeros{};
    if (from >= end || (dev_seek(fd, from, SEEK_SET) != from && from > 0))
        return;
    const long long blocks = (end - from + ERASE_BLOCK - 1) / ERASE_BLOCK;
    long long at = from;
    for (long long i = 0; i < blocks && at < end; i++) {
        const ssize_t n =
            dev_write(fd, zeros.data(), static_cast<size_t>(std::min<long long>(ERASE_BLOCK, end - at)));
        if (n <= 0)
            return;
        at += n;
    }
}

int erase_partition(const char *path)
{
    const int fd = open_partition(path, O_WRONLY);
    if (fd < 0)
        return -1;
    erase_span(fd, 0, partition_size(fd));
    dev_sync();
    dev_close(fd);
    return 0;
}

void save_counters(const std::string &record)
{
    if (write_registry("syscfg", record.data(), static_cast<int>(record.size())) < 0)
        trace_printf(TRACE_ERR | TRACE_FAULT, "%s:%d:Save counter error.\n", "reset", __LINE__);
}

// Erases fla5 but its journal block, with the record sealed there first and
// on the flash before anything is erased. False when fla5 cannot be opened;
// journal is the journal's offset, or -1 when none could be kept (the whole
// partition is then erased).
bool erase_fla5_around_journal(const std::string &record, long long &journal)
{
    const int fd = open_partition("/dev/fla5", O_WRONLY);
    if (fd < 0)
        return false;
    const long long size = partition_size(fd);
    journal = journal_offset(size);
    if (journal >= 0 && journal_write(fd, journal, record, JOURNAL_ERASING)) {
        dev_sync();
    } else {
        trace_printf(TRACE_ERR | TRACE_FAULT,
                     "%s:%d:No reset journal on /dev/fla5: a power cut now loses the counters.\n", "reset",
                     __LINE__);
        journal = -1;
    }
    const bool kept = journal >= 0;
    erase_span(fd, 0, kept ? journal : size);
    erase_span(fd, kept ? journal + ERASE_BLOCK : size, size);
    dev_sync();
    dev_close(fd);
    return true;
}

// Once everything else is on the flash: a start that finds the journal now
// only asks for the reboot.
void mark_reboot_pending(long long journal, const std::string &record)
{
    device_handle fla5(journal >= 0 ? open_partition("/dev/fla5", O_WRONLY) : -1);
    if (fla5.fd >= 0 && journal_write(fla5.fd, journal, record, JOURNAL_REBOOT_PENDING))
        dev_sync();
}

// The last writes of a reset, once the reboot is requested, when it kept a
// journal. An fla5 that cannot be opened holds none: the reset has already
// said so.
void drop_journal()
{
    device_handle fla5(dev_open("/dev/fla5", O_RDWR | O_NONBLOCK));
    const long long journal = fla5.fd >= 0 ? journal_offset(partition_size(fla5.fd)) : -1;
    if (journal >= 0 && journal_read(fla5.fd, journal).state != journal_found::absent)
        journal_clear(fla5.fd, journal);
}

// Erases the three partitions and stores record as the counters. The journal
// then owes the reboot: it is cleared only once the request is written.
int erase_and_keep(const std::string &record)
{
    long long journal = -1;
    if (!erase_fla5_around_journal(record, journal))
        return -1;
    save_counters(record);
    const int result = erase_partition("/dev/fla6") < 0 || erase_partition("/dev/fla7") < 0 ? -1 : 0;
    // Also after a failure: the reset has ended and said so, and the reboot
    // is requested all the same.
    mark_reboot_pending(journal, record);
    return result;
}

// Until the request is written every start asks again.
int request_reboot()
{
    show_screen("disp\n<MReboot.\n\nnotify\n<M \n");
    const int result = reboot_device();
    if (result == 0)
        drop_journal();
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
    const int erased = record ? erase_and_keep(*record) : reset();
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

// The counters are copied first: the registry holding them is about to be
// erased. The journal is left owing the reboot.
int reset(void) { return erase_and_keep(counters_record()); }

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
        trace_printf(TRACE_ERR | TRACE_FAULT, "write occured error\n");
        return -1;
    }
    return 0;
}

int reset_syscfg(void) { return reset_sequence(nullptr); }

int reset_resume(void)
{
    // Read-write: a journal that could not be cleared would bring the reset
    // back at every start.
    const int fd = dev_open("/dev/fla5", O_RDWR | O_NONBLOCK);
    if (fd < 0)
        return 0;
    const long long journal = journal_offset(partition_size(fd));
    const journal_found found = journal >= 0 ? journal_read(fd, journal) : journal_found{};
    // What a cut left of a journal being written or cleared: the reset either
    // never took hold or had ended. Only the block itself is left to clear.
    if (found.state == journal_found::torn)
        journal_clear(fd, journal);
    dev_close(fd);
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
