// SPDX-License-Identifier: GPL-2.0-only
// The reset journal's block: a magic, an MD5 digest over the length and the
// record, the length, the record, the phase; zeros to the end of the block. A
// torn write breaks the digest, so a sealed journal is always a whole one.
// The phase is not sealed: a reader that knows no phase takes every sealed
// journal for one whose reset is to be done again, which is sound in both.
#include "storage/reset_journal.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>

#include "platform/device.h"
#include "storage/md5.h"
#include "storage/registry.h"

namespace {

constexpr int MAGIC_SIZE = 16;
constexpr char journal_magic[MAGIC_SIZE + 1] = "FACTORY RESET v1";
constexpr int RECORD_SIZE = 1024;
// Only these 16 bytes exactly mean the last phase: zeros, what a reader of
// no phase left, or a mark torn short all mean the erase.
constexpr char reboot_pending_mark[MAGIC_SIZE] = "REBOOT PENDING";

struct reset_journal {
    char magic[MAGIC_SIZE];
    unsigned char digest[16];  // MD5 of length and the length bytes of record
    int32_t length;
    char record[RECORD_SIZE];
    char phase[MAGIC_SIZE];
};

using journal_block = std::array<unsigned char, REG_BLOCK>;
static_assert(sizeof(reset_journal) <= sizeof(journal_block));
static_assert(offsetof(reset_journal, phase) == 1060, "the block's layout is a format");

void digest_of(const reset_journal &journal, unsigned char digest[16])
{
    const auto *from = reinterpret_cast<const unsigned char *>(&journal) + offsetof(reset_journal, length);
    MD5(from, sizeof journal.length + static_cast<size_t>(journal.length), digest);
}

bool is_sealed(const reset_journal &journal)
{
    if (memcmp(journal.magic, journal_magic, MAGIC_SIZE) != 0 || journal.length < 0 ||
        journal.length >= RECORD_SIZE)
        return false;
    unsigned char digest[16];
    digest_of(journal, digest);
    return memcmp(digest, journal.digest, sizeof digest) == 0;
}

// What a cut leaves of a journal: its magic whole with the rest torn, or,
// from the clearing's last write, the end of the magic behind zeros with only
// zeros after it.
bool is_torn(const journal_block &block)
{
    if (memcmp(block.data(), journal_magic, MAGIC_SIZE) == 0)
        return true;
    const auto zeros_end =
        std::find_if(block.begin(), block.begin() + MAGIC_SIZE, [](unsigned char b) { return b; });
    const auto k = zeros_end - block.begin();
    return k > 0 && k < MAGIC_SIZE && memcmp(block.data() + k, journal_magic + k, MAGIC_SIZE - k) == 0 &&
           std::all_of(block.begin() + MAGIC_SIZE, block.end(), [](unsigned char b) { return b == 0; });
}

// The end of the default table's data area: the journal keeps clear of it.
long long registry_data_end()
{
    long long end = REG_DATA_START;
    for (const reg_entry &entry : default_reg.entries)
        end += entry.capacity;
    return end;
}

bool write_block(int fd, long long offset, const journal_block &block)
{
    return dev_seek(fd, offset, SEEK_SET) == offset && dev_write(fd, block.data(), block.size()) == REG_BLOCK;
}

}  // namespace

long long journal_offset(long long size)
{
    const long long offset = (size / REG_BLOCK - 1) * REG_BLOCK;
    return offset >= registry_data_end() ? offset : -1;
}

bool journal_write(int fd, long long offset, const std::string &record, journal_phase phase)
{
    if (record.size() >= RECORD_SIZE)
        return false;
    reset_journal journal{};
    memcpy(journal.magic, journal_magic, MAGIC_SIZE);
    journal.length = static_cast<int32_t>(record.size());
    record.copy(journal.record, record.size());
    digest_of(journal, journal.digest);
    if (phase == JOURNAL_REBOOT_PENDING)
        memcpy(journal.phase, reboot_pending_mark, MAGIC_SIZE);

    journal_block block{};
    memcpy(block.data(), &journal, sizeof journal);
    return write_block(fd, offset, block);
}

journal_found journal_read(int fd, long long offset)
{
    journal_block block{};
    if (dev_seek(fd, offset, SEEK_SET) != offset || dev_read(fd, block.data(), block.size()) != REG_BLOCK)
        return {};
    reset_journal journal;
    memcpy(&journal, block.data(), sizeof journal);
    if (is_sealed(journal)) {
        const bool pending = memcmp(journal.phase, reboot_pending_mark, MAGIC_SIZE) == 0;
        return {pending ? journal_found::reboot_pending : journal_found::erasing,
                std::string(journal.record, static_cast<size_t>(journal.length))};
    }
    return {is_torn(block) ? journal_found::torn : journal_found::absent, {}};
}

void journal_clear(int fd, long long offset)
{
    journal_block block{};
    memcpy(block.data(), journal_magic, MAGIC_SIZE);
    write_block(fd, offset, block);
    dev_sync();
    block.fill(0);
    write_block(fd, offset, block);
    dev_sync();
}
