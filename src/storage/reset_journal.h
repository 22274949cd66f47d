// SPDX-License-Identifier: GPL-2.0-only
// The reset journal: while a factory reset runs, the counters record it keeps
// lies sealed with MD5 in the last block of /dev/fla5, past the registry's
// data area where no reader of the registry looks. The reset writes it before
// it erases anything, moves it to its last phase once everything is erased,
// and clears it once the reboot is requested; a start that finds it finishes
// what a power cut or a kill broke off. Only the factory reset uses it.
#pragma once

#include <string>

// Where the journal lies on a partition of size bytes: the start of its last
// whole block, or -1 when that block would overlap the registry's data area.
long long journal_offset(long long size);

enum journal_phase {
    JOURNAL_ERASING,         // the partitions are being erased
    JOURNAL_REBOOT_PENDING,  // all is done but the reboot request
};

// Seals record (at most 1023 bytes) into the block at offset of the
// partition open on fd, in phase. The phase lies outside the sealed bytes:
// rewriting a journal in its next phase changes nothing else, so a torn
// rewrite reads as one of the two phases. False when the block was not
// written in full.
bool journal_write(int fd, long long offset, const std::string &record, journal_phase phase);

struct journal_found {
    enum { absent, erasing, reboot_pending, torn } state = absent;
    std::string record;  // the counters record of a sealed journal
};
// What the block at offset of the partition open on fd holds: a whole
// journal in one of its phases, what a cut in the middle of writing or
// clearing one leaves, or neither.
journal_found journal_read(int fd, long long offset);

// Zeroes the journal's block in two writes, each followed by a sync: all but
// the magic, then the magic. Whatever a cut leaves of the block on the way
// reads as a torn journal, so a start can finish the clearing.
void journal_clear(int fd, long long offset);
