// SPDX-License-Identifier: GPL-2.0-only
// The keypad backlight of a mainline board: the GPIO driver's request 1 for
// line 7 (platform/drivers.h) carried onto a line of the kernel's GPIO
// character device, requested once as an output and kept, or onto an LED of
// /sys/class/leds, its brightness file kept open. A blink step costs one
// system call, as on the terminal.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/gpio.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/app.h"
#include "platform/device.h"
#include "platform/device_ops.h"
#include "platform/drivers.h"
#include "platform/framework.h"

namespace {

using platform::config;

constexpr char log_module[] = "backlight";

platform::brightness_file led;  // the LED's, while it is open
bool open_failed;               // reported once, until an open succeeds again

// The state a request sets: 1 lit, 0 dark; -1 with errno for another
// request, a short record or another line than the backlight's.
int requested_state(unsigned long request, const void *arg, size_t arg_len)
{
    gpio_record record;
    if (request != GPIO_SET) {
        errno = ENOTTY;
        return -1;
    }
    if (arg_len < sizeof record) {
        errno = EFAULT;
        return -1;
    }
    std::memcpy(&record, arg, sizeof record);
    if (record.id != BL_GPIO_LINE) {
        errno = EINVAL;
        return -1;
    }
    return record.state != 0;
}

int gpio_line_ioctl(int fd, unsigned long request, void *arg, size_t arg_len)
{
    const int state = requested_state(request, arg, arg_len);
    if (state < 0)
        return -1;
    gpio_v2_line_values values{static_cast<__u64>(state), 1};
    return ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &values) < 0 ? -1 : 0;
}

int led_ioctl(int, unsigned long request, void *arg, size_t arg_len)
{
    const int state = requested_state(request, arg, arg_len);
    if (state < 0)
        return -1;
    return platform::brightness_set(led, state ? led.max : 0);
}

// Request 1 takes a pointer; the GPIO driver takes no writes.
int gpio_ioctl_int(int, unsigned long request, int)
{
    errno = request == GPIO_SET ? EFAULT : ENOTTY;
    return -1;
}

ssize_t gpio_write(int, const void *, size_t)
{
    errno = EINVAL;
    return -1;
}

// The descriptor is the brightness file's: dev_close closes it.
void led_forget(int) { led = {}; }

constexpr platform::dev_ops gpio_line_ops = {gpio_write, gpio_line_ioctl, gpio_ioctl_int, nullptr, nullptr};
constexpr platform::dev_ops led_ops = {gpio_write, led_ioctl, gpio_ioctl_int, led_forget, nullptr};

std::string gpio_choice()
{
    return "gpio:" + config.backlight_chip + ":" + std::to_string(config.backlight_line);
}

// Once per failure, until an open succeeds: back_light tries again on every key.
int open_failure(const std::string &choice, const std::string &what)
{
    const int error = errno;
    if (!open_failed)
        UI_LOG(LOG_FAILED, "FAILED: backlight %s: %s: %s", choice.c_str(), what.c_str(),
               std::strerror(error));
    open_failed = true;
    errno = error;
    return -1;
}

void opened(const std::string &choice, const std::string &what)
{
    UI_LOG(LOG_INFO, "backlight %s: %s", choice.c_str(), what.c_str());
    open_failed = false;
}

// A name field of the GPIO uAPI, which need not end in a zero.
template <size_t N>
std::string text_of(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

// Who holds a line the kernel would not give, for the message.
std::string line_holder(int chip, unsigned line)
{
    gpio_v2_line_info info{};
    info.offset = line;
    if (ioctl(chip, GPIO_V2_GET_LINEINFO_IOCTL, &info) < 0 || info.consumer[0] == '\0')
        return {};
    return " (in use by \"" + text_of(info.consumer) + "\")";
}

int request_line(int chip, const gpiochip_info &info)
{
    const auto line = static_cast<unsigned>(config.backlight_line);
    if (line >= info.lines) {
        errno = EINVAL;
        return open_failure(gpio_choice(), "the chip has " + std::to_string(info.lines) + " lines");
    }
    gpio_v2_line_request request{};
    request.offsets[0] = line;
    request.num_lines = 1;
    constexpr char consumer[] = "uisvr backlight";  // shown in /sys/kernel/debug/gpio
    static_assert(sizeof consumer <= sizeof request.consumer);
    std::memcpy(request.consumer, consumer, sizeof consumer);
    request.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
    if (ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &request) < 0) {
        const int error = errno;
        const std::string holder = error == EBUSY ? line_holder(chip, line) : "";
        errno = error;
        return open_failure(gpio_choice(), "cannot have line " + std::to_string(line) + holder);
    }
    opened(gpio_choice(), "line " + std::to_string(line) + " of " + text_of(info.name) + " \"" +
                              text_of(info.label) + "\" (" + std::to_string(info.lines) +
                              " lines), an output");
    return request.fd;
}

}  // namespace

int platform::gpio_line_open(int, const dev_ops **ops)
{
    const int chip = open(dev_resolve(config.backlight_chip.c_str()).c_str(), O_RDWR | O_CLOEXEC);
    if (chip < 0)
        return open_failure(gpio_choice(), "cannot open the chip");
    gpiochip_info info{};
    int fd = -1;
    if (ioctl(chip, GPIO_GET_CHIPINFO_IOCTL, &info) < 0)
        open_failure(gpio_choice(), "not a GPIO chip");
    else
        fd = request_line(chip, info);
    const int error = errno;
    close(chip);
    errno = error;
    *ops = &gpio_line_ops;
    return fd;
}

int platform::led_open(int, const dev_ops **ops)
{
    const std::string choice = "led:" + config.backlight_led;
    const std::string dir = "/sys/class/leds/" + config.backlight_led;
    if (led.fd >= 0) {
        errno = EBUSY;
        return open_failure(choice, "open already");
    }
    if (brightness_open(dev_resolve(dir.c_str()), led) < 0)
        return open_failure(choice, "cannot open " + dir + "/brightness and max_brightness");
    opened(choice, dir + ", lit at " + std::to_string(led.max) + " (its max_brightness), dark at 0");
    *ops = &led_ops;
    return led.fd;
}
