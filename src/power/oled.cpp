// SPDX-License-Identifier: GPL-2.0-only
// OLED power steps: bright after every wake-up, dim at the first expiry of the
// 30 s timer, off at the second. The lock holds the step at bright. A display
// driver connected again after a fault is given the power state and the frame
// the server last sent it.
#include "power/oled.h"

#include <cstdint>

#include "display/window.h"
#include "platform/app.h"
#include "platform/device.h"
#include "platform/drivers.h"

int oled_timer;
int oled_step;
int oled_lock;

namespace {

// The display's power steps log under the display module's name, vk_window,
// where the terminal's log has always filed them: log readers filter by it.
constexpr char log_module[] = "vk_window";

enum : int { OLED_PERIOD_MS = 30000, OLED_BRIGHT = 2, OLED_DIM = 1 };

// What the panel was last told. The step alone does not say it: "disoff" and
// a locked expiry leave the step at bright with the display off or dim.
bool levels_bright;  // the last dot-current request sent the bright levels
bool switched_off;   // the display-off request came after the last switch-on

int oled_power_request(int32_t on) { return dev_ioctl(oled_fd, GLCD_POWER, &on, sizeof on); }

// A driver that has restarted holds no frame, no levels and is off: it is
// switched on unless the server had switched it off, given the levels and the
// current frame, and switched off again if it was off.
void oled_restore(int)
{
    if (!switched_off)
        oled_power_request(1);
    oled_dot_current(levels_bright);
    sync_fb();
    if (switched_off)
        oled_power_request(0);
}

}  // namespace

int oled_dot_current(int bright)
{
    glcd_levels levels = bright ? GLCD_BRIGHT_LEVELS : GLCD_DIM_LEVELS;
    levels_bright = bright != 0;
    return dev_ioctl(oled_fd, GLCD_DOT_CURRENT, levels.data(), sizeof levels);
}

// Switching on needs no power request: the driver comes back with the bright
// levels and a frame.
int oled_onoff(int on)
{
    oled_dot_current(on);
    switched_off = !on;
    if (on) {
        sync_fb();
        return 0;
    }
    return oled_power_request(0);
}

void turn_on_oled(void)
{
    oled_step = OLED_BRIGHT;
    oled_onoff(1);
    oled_dot_current(1);
    start_timer(oled_timer, 1);
}

void lock_oled_onoff(int lock)
{
    oled_lock = lock;
    stop_timer(oled_timer);
    start_timer(oled_timer, 1);
    UI_LOG(LOG_INFO, " !!!!!!!!!! lock=%d !!!!!!!!!!!!!", lock);
}

void oled_display_off(void *)
{
    stop_timer(oled_timer);
    if (oled_step == OLED_BRIGHT) {
        start_timer(oled_timer, 1);
        oled_dot_current(0);
    } else if (oled_step == OLED_DIM) {
        oled_onoff(0);
    }
    oled_step = oled_lock ? OLED_BRIGHT : oled_step - 1;
    UI_LOG(LOG_INFO, " !!!!!!!!!! lock=%d  oled_step=%d !!!!!!!!!!!!!", oled_lock, oled_step);
}

void oled_timer_init(void)
{
    oled_step = OLED_BRIGHT;
    oled_timer = create_timer(OLED_PERIOD_MS, nullptr, oled_display_off);
    dev_on_reconnect(oled_fd, oled_restore);
    oled_power_request(1);
    turn_on_oled();
}
