// SPDX-License-Identifier: GPL-2.0-only
// The factory reset's erase: the settings partitions zero-filled while the
// two counters are kept in the registry. The counters record is sealed into
// the reset journal before anything is erased and the journal is cleared only
// once the reboot is requested, so that a power cut or a kill at any point
// leaves either the terminal as it was or a reset the next start finishes.
#include "storage/reset.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fcntl.h>

#include "platform/app.h"
#include "platform/device.h"
#include "storage/registry.h"

namespace {

constexpr int ERASE_BLOCK = 4096;
// The terminal's settings partitions are 64 blocks of 4096 bytes. A device
// that reports no size of its own is erased that far and no further.
constexpr long long PARTITION_SIZE = 64LL * ERASE_BLOCK;
constexpr int COUNTERS_SIZE = 1024;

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

}  // namespace

// The counters are copied first: the registry holding them is about to be
// erased.
int reset(void) { return reset_keeping(counters_record()); }

int reset_keeping(const std::string &record)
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

// An fla5 that cannot be opened holds no journal: the reset has already said
// so.
void reset_clear_journal(void)
{
    device_handle fla5(dev_open("/dev/fla5", O_RDWR | O_NONBLOCK));
    const long long journal = fla5.fd >= 0 ? journal_offset(partition_size(fla5.fd)) : -1;
    if (journal >= 0 && journal_read(fla5.fd, journal).state != journal_found::absent)
        journal_clear(fla5.fd, journal);
}

journal_found reset_find_journal(void)
{
    device_handle fla5(dev_open("/dev/fla5", O_RDWR | O_NONBLOCK));
    if (fla5.fd < 0)
        return {};
    const long long journal = journal_offset(partition_size(fla5.fd));
    const journal_found found = journal >= 0 ? journal_read(fla5.fd, journal) : journal_found{};
    // The reset either never took hold or had ended: only the block itself
    // is left to clear.
    if (found.state == journal_found::torn)
        journal_clear(fla5.fd, journal);
    return found;
}
