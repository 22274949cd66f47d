// SPDX-License-Identifier: GPL-2.0-only
// OLED power saving: bright, dim 30 s after the last wake-up, off 30 s later.
#pragma once

extern int oled_timer;
extern int oled_step;  // 2 bright, 1 dim, 0 (or below) off
extern int oled_lock;

int oled_dot_current(int bright);
int oled_onoff(int on);
void turn_on_oled(void);
void lock_oled_onoff(int lock);
void oled_display_off(void *context);
void oled_timer_init(void);
