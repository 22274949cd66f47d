// SPDX-License-Identifier: GPL-2.0-only
// The factory reset's sequence: its lines and screens, the erase that keeps
// the counters (storage/reset.h), the four seconds' wait and the reboot
// request to the service controller; and at start-up, the end of a reset
// that a power cut or a kill broke off. It sits above the display and the
// storage, which it both uses.
#pragma once

// The whole reset, from the hold key; returns reboot_device()'s result.
int reset_syscfg(void);
// Writes "start reboot" to /tmp/svcctl: 0 when it was written, else -1.
int reboot_device(void);
// Called by the start-up: finishes a factory reset that a power cut or a kill
// broke off, with its screens and the reboot request, or only asks for the
// reboot when that was all that was left. Returns 1 when there was a reset
// to finish, else 0.
int reset_resume(void);
