// SPDX-License-Identifier: GPL-2.0-only
// The factory reset: erase the settings partitions, keep the two counters,
// show progress and ask the service controller to reboot.
#pragma once

int reset_syscfg(void);
int reset(void);
int reboot_device(void);
