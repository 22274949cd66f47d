// SPDX-License-Identifier: GPL-2.0-only
// The display driver's requests on a mainline panel, whatever shows its
// pixels (DRM or fbdev, behind panel_output). The area, the start line and
// the write mode are those of the whole frame already: they are checked and
// taken. The dot-current levels and the power become the brightness of the
// panel's backlight, where the board has one (/sys/class/backlight: bright
// at its maximum, dim at a tenth of it, off at 0), and the output's power
// (DPMS, blanking). A frame write is the frame on the screen. As on the
// terminal's driver, a panel switched off comes back on with a frame after
// the bright levels.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/app.h"
#include "platform/device.h"
#include "platform/device_ops.h"
#include "platform/drivers.h"
#include "platform/framework.h"

namespace {

using platform::config;

constexpr char log_module[] = "display";

struct panel_state {
    int fd = -1;
    platform::panel_output output;
    bool on = true;  // as the kernel had it when the panel was opened
    bool bright = true;
    platform::brightness_file backlight;
    bool gone = false;          // the output said ENODEV, and that was reported
    bool power_failed = false;  // switching the power failed otherwise, and that was reported
};
panel_state panel;

// The requests the terminal's driver takes: the bytes a pointer argument
// holds, 0 for the one that takes the integer itself.
struct request_form {
    unsigned long request;
    size_t length;
};
constexpr request_form request_forms[] = {
    {GLCD_SET_AREA, 16}, {GLCD_SET_START, 4}, {GLCD_SET_MODE, 0}, {GLCD_DOT_CURRENT, 12}, {GLCD_POWER, 4},
};

const request_form *form_of(unsigned long request)
{
    for (const request_form &form : request_forms)
        if (form.request == request)
            return &form;
    errno = ENOTTY;
    return nullptr;
}

// Dim is a tenth of the brightest, rounded up so that it stays lit.
int dim_level(int max) { return (max + 9) / 10; }

int backlight_level()
{
    const int max = panel.backlight.max;
    if (!panel.on)
        return 0;
    return panel.bright ? max : dim_level(max);
}

void backlight_update()
{
    const int level = backlight_level();
    if (panel.backlight.fd < 0 || level == panel.backlight.last)
        return;
    if (platform::brightness_set(panel.backlight, level) < 0)
        UI_LOG(LOG_SYS_ERROR, "SYS ERROR: display backlight: %m");
}

// A failure of the output; a device that is gone (unplugged, its driver
// unbound) is reported once, the frames that follow fail without a line.
int output_failed()
{
    const int error = errno;
    if (error == ENODEV && !panel.gone)
        UI_LOG(LOG_FAILED, "FAILED: display %s: the device is gone: nothing is shown from now on",
               panel.output.name.c_str());
    panel.gone = panel.gone || error == ENODEV;
    errno = error;
    return -1;
}

// A power that cannot be switched (a frame buffer without blanking) is
// reported once; the backlight follows the power all the same.
int panel_power(bool on)
{
    const int result = panel.output.power(on);
    const int error = errno;
    panel.on = on;
    backlight_update();
    errno = error;
    if (result < 0 && error != ENODEV && !panel.power_failed)
        UI_LOG(LOG_FAILED, "FAILED: display %s: the power cannot be switched: %m", panel.output.name.c_str());
    panel.power_failed = panel.power_failed || (result < 0 && error != ENODEV);
    errno = error;
    return result < 0 ? output_failed() : 0;
}

int panel_ioctl(int, unsigned long request, void *arg, size_t arg_len)
{
    const request_form *form = form_of(request);
    if (!form)
        return -1;
    if (form->length == 0 || arg_len < form->length) {
        errno = form->length == 0 ? EINVAL : EFAULT;
        return -1;
    }
    if (request == GLCD_DOT_CURRENT) {
        glcd_levels levels;
        std::memcpy(levels.data(), arg, sizeof levels);
        panel.bright = levels == GLCD_BRIGHT_LEVELS;
        backlight_update();
    } else if (request == GLCD_POWER) {
        int32_t on;
        std::memcpy(&on, arg, sizeof on);
        return panel_power(on != 0);
    }
    return 0;
}

int panel_ioctl_int(int, unsigned long request, int)
{
    const request_form *form = form_of(request);
    if (!form)
        return -1;
    if (form->length != 0) {
        errno = EFAULT;
        return -1;
    }
    return 0;
}

ssize_t panel_write(int, const void *buf, size_t count)
{
    if (count != GLCD_FRAME_BYTES) {
        errno = EINVAL;
        return -1;
    }
    if (panel.output.show(static_cast<const unsigned char *>(buf)) < 0)
        return output_failed();
    if (!panel.on && panel.bright && panel_power(true) < 0)
        return -1;
    return static_cast<ssize_t>(count);
}

// The descriptor is the output's: dev_close closes it.
void panel_forget(int)
{
    if (panel.fd < 0)
        return;
    panel.output.close();
    platform::brightness_close(panel.backlight);
    panel = {};
}

std::string joined(const std::vector<std::string> &names)
{
    std::string text;
    for (const std::string &name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

// --display-backlight NAME, none, or the only one the board has.
void backlight_choose()
{
    std::string name = config.display_backlight;
    if (name == "none") {
        UI_LOG(LOG_INFO, "display backlight: none (--display-backlight none)");
        return;
    }
    if (name.empty()) {
        const std::vector<std::string> present =
            platform::directory_names(dev_resolve("/sys/class/backlight"));
        if (present.size() != 1) {
            const std::string found = present.empty()
                                          ? "none in /sys/class/backlight"
                                          : "several in /sys/class/backlight (" + joined(present) +
                                                "), none used: --display-backlight NAME chooses one";
            UI_LOG(LOG_INFO, "display backlight: %s: dim and off show as the panel's power only",
                   found.c_str());
            return;
        }
        name = present.front();
    }
    const std::string dir = "/sys/class/backlight/" + name;
    if (platform::brightness_open(dev_resolve(dir.c_str()), panel.backlight) < 0) {
        UI_LOG(LOG_FAILED, "FAILED: display backlight %s: %m: dim and off show as the panel's power only",
               dir.c_str());
        return;
    }
    UI_LOG(LOG_INFO, "display backlight: %s, bright %d, dim %d, off 0", dir.c_str(), panel.backlight.max,
           dim_level(panel.backlight.max));
}

}  // namespace

const platform::dev_ops platform::panel_ops = {panel_write, panel_ioctl, panel_ioctl_int, panel_forget,
                                               nullptr};

int platform::display_failure(const std::string &name, const std::string &what, int error)
{
    UI_LOG(LOG_FAILED, "FAILED: display %s: %s: %s", name.c_str(), what.c_str(), std::strerror(error));
    errno = error;
    return -1;
}

int platform::panel_open(const panel_output &output, int (*setup)(int fd), const dev_ops **ops)
{
    if (panel.fd >= 0)
        return display_failure(output.name, "open already", EBUSY);
    const int fd = open(dev_resolve(config.display_path.c_str()).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return display_failure(output.name, "cannot open it", errno);
    if (setup(fd) < 0) {
        const int error = errno;
        output.close();
        close(fd);
        errno = error;
        return -1;
    }
    panel_start(fd, output);
    *ops = &panel_ops;
    return fd;
}

void platform::panel_start(int fd, const panel_output &output)
{
    panel = {};
    panel.fd = fd;
    panel.output = output;
    backlight_choose();
}
