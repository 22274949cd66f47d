// Placeholder definitions until the power code lands.
#include "power/bl.h"
#include "power/oled.h"
// Gives the power globals and functions definitions without effect: no call touches a device or
// timer, the int functions return 0, and bl_fd starts at -1.
int oled_timer, oled_step, oled_lock;
int oled_dot_current(int) { return 0; }
int oled_onoff(int) { return 0; }
void turn_on_oled(void) {}
void lock_oled_onoff(int) {}
void oled_display_off(void *) {}
void oled_timer_init(void) {}
int bl_fd = -1, bl_timer, step;
int back_light(int) { return 0; }
int turn_on_backlight(uisvr_rec *) { return 0; }
void turn_off_backlight(void *) {}
void bl_blinking(void *) {}
