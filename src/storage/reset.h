// SPDX-License-Identifier: GPL-2.0-only
// The factory reset's work on the flash: the erase of the settings
// partitions, the two counters kept in the registry, and the reset journal
// that lets a start finish a reset that a power cut or a kill broke off.
// The sequence around it (its lines and screens, the wait, the reboot
// request, the resume at start-up) is the core's: core/factory_reset.h.
#pragma once

#include <string>

#include "storage/reset_journal.h"

// Erases /dev/fla5, /dev/fla6 and /dev/fla7 and keeps UPTIME_COUNTER and
// BOOT_CYCLE_COUNTER, copied from the settings first, in the registry.
// Returns 0 when all three partitions could be opened, -1 otherwise. The
// journal is left owing the reboot, also after a failure.
int reset(void);
// The same with record as the counters record: the one a journal kept.
int reset_keeping(const std::string &record);
// Once the reboot is requested: clears the journal, so that no start asks
// for it again.
void reset_clear_journal(void);
// What the journal on /dev/fla5 holds at start-up; what a cut left of one
// being written or cleared (torn) is cleared here. Absent when fla5 cannot
// be opened read-write: a journal that could not be cleared would bring the
// reset back at every start.
journal_found reset_find_journal(void);
