// SPDX-License-Identifier: GPL-2.0-only
// The keypad backlight on GPIO line 7: lit on every key, a 15-second blinking
// phase after 30 s without keys, then dark.
#pragma once

#include <cstdint>

#include "platform/drivers.h"
#include "records/records.h"

enum : int {
    BL_BLINK_EXPIRIES = 3000,
    BL_IDLE_MS = 30000,  // the period of backlight_timer: keyless time before the blinking
};

extern int bl_fd;
extern int bl_timer;
extern int step;

int back_light(int state);
int turn_on_backlight(uisvr_rec *server);
void turn_off_backlight(void *server);
void bl_blinking(void *context);
