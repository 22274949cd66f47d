// SPDX-License-Identifier: GPL-2.0-only
// The keypad backlight: lit by every key, then after 30 s a blinking phase of
// 3000 expiries of a 5 ms timer that ends dark.
#include "power/bl.h"

#include <fcntl.h>

#include "platform/app.h"
#include "platform/device.h"

int bl_fd = -1;
int bl_timer;
int step;

namespace {

constexpr char log_module[] = "bl";

enum : int { BL_BLINK_PERIOD_MS = 5 };

int gpio_set(int state)
{
    gpio_record record{BL_GPIO_LINE, static_cast<uint8_t>(state), {}};
    return dev_ioctl(bl_fd, GPIO_SET, &record, sizeof record);
}

}  // namespace

int back_light(int state)
{
    if (bl_fd < 0) {
        bl_fd = dev_open("/dev/gpio", O_RDWR);
        if (bl_fd < 0) {
            UI_LOG(LOG_SYS_ERROR, "SYS ERROR: %m");
            return -1;
        }
    }
    UI_LOG(LOG_INFO, "id=%d state=%d", BL_GPIO_LINE, state & 0xFF);
    if (gpio_set(state) < 0) {
        UI_LOG(LOG_SYS_ERROR, "SYS ERROR: %m");
        return -1;
    }
    return 0;
}

int turn_on_backlight(uisvr_rec *server)
{
    if (bl_timer)
        stop_timer(bl_timer);
    start_timer(server->backlight_timer, 1);
    return back_light(1);
}

void turn_off_backlight(void *)
{
    if (!bl_timer)
        bl_timer = create_timer(BL_BLINK_PERIOD_MS, nullptr, bl_blinking);
    step = 0;
    start_timer(bl_timer, -1);
}

// Expiries alternate dark and lit, starting dark; the last one is dark too.
// Blinking never opens the device and never logs the state.
void bl_blinking(void *)
{
    stop_timer(bl_timer);
    int k = step++;
    int state = 0;
    if (step >= BL_BLINK_EXPIRIES) {
        step = 0;
    } else {
        start_timer(bl_timer, -1);
        state = k & 1;
    }
    if (gpio_set(state) < 0)
        UI_LOG(LOG_SYS_ERROR, "SYS ERROR: %m");
}
