// SPDX-License-Identifier: GPL-2.0-only
// The keypad backlight on GPIO line 7: lit on every key, a 15-second blinking
// phase after 30 s without keys, then dark.
#pragma once

#include <cstdint>

#include "records/records.h"

enum : int {
    BL_GPIO_LINE = 7,
    BL_BLINK_EXPIRIES = 3000,
    BL_IDLE_MS = 30000,  // the period of backlight_timer: keyless time before the blinking
};
enum : unsigned long { GPIO_SET = 1 };

// The 8-byte record of GPIO request 1.
struct gpio_record {
    int32_t id;
    uint8_t state;
    uint8_t reserved[3];
};
static_assert(sizeof(gpio_record) == 8);

extern int bl_fd;
extern int bl_timer;
extern int step;

int back_light(int state);
int turn_on_backlight(uisvr_rec *server);
void turn_off_backlight(void *server);
void bl_blinking(void *context);
