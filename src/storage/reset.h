// SPDX-License-Identifier: GPL-2.0-only
// The factory reset: erase the settings partitions, keep the two counters,
// show progress and ask the service controller to reboot.
#pragma once

int reset_syscfg(void);
int reset(void);
int reboot_device(void);
// Called by the start-up: finishes a factory reset that a power cut or a kill
// broke off, with its screens and the reboot request, or only asks for the
// reboot when that was all that was left; clears what a cut left of its
// journal. Returns 1 when there was a reset to finish, else 0.
int reset_resume(void);
