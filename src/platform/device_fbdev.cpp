// SPDX-License-Identifier: GPL-2.0-only
// The display on fbdev: the frame buffer's visible area, mapped once; a
// frame is converted into it and shows without telling the driver (one that
// needs telling, such as the SPI panels', tracks the writes itself), after
// one request that finds the device still there. The power is blanking.
#include <cerrno>
#include <cstring>
#include <linux/fb.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include "platform/app.h"
#include "platform/device_ops.h"
#include "platform/framework.h"

namespace {

using platform::config;

// Opening hands panel_open the show, power and close callbacks together with fbdev_setup. Setup
// reads the device's two screen descriptions, fbdev_layout turns them into a pixel layout, and
// fbdev_map maps the memory and prepares the target that fbdev_show later converts into. The
// callbacks share the single static fbdev, so one display is held at a time, and a frame can be
// shown only after setup has filled the target.
constexpr char log_module[] = "display";

struct fbdev_display {
    int fd = -1;
    unsigned char *map = nullptr;
    size_t size = 0;
    frame_target target{};
};
fbdev_display fbdev;

std::string choice() { return "fb:" + config.display_path; }

int fail(const std::string &what, int error) { return platform::display_failure(choice(), what, error); }

// The mapping outlives the device (its driver unbound): only a request to
// it tells, ENODEV.
int fbdev_show(const unsigned char *frame)
{
    fb_var_screeninfo var;
    if (ioctl(fbdev.fd, FBIOGET_VSCREENINFO, &var) < 0)
        return -1;
    frame_convert(frame, fbdev.target);
    return 0;
}

int fbdev_power(bool on) { return ioctl(fbdev.fd, FBIOBLANK, on ? FB_BLANK_UNBLANK : FB_BLANK_POWERDOWN); }

// Works after a setup that stopped halfway: without a mapping there is nothing to unmap. The reset
// makes a second call harmless; the descriptor is not closed here.
void fbdev_close()
{
    if (fbdev.map)
        munmap(fbdev.map, fbdev.size);
    fbdev = {};
}

// The visible area of var inside the memory of fix, mapped and black.
int fbdev_map(const fb_var_screeninfo &var, const fb_fix_screeninfo &fix, const pixel_layout &layout)
{
    const size_t line = fix.line_length;
    // A driver may report no memory length; the virtual height then gives it: 1600 bytes a line
    // and 480 rows make 768000.
    const size_t size = fix.smem_len ? fix.smem_len : line * var.yres_virtual;
    const size_t row_bytes =
        (static_cast<size_t>(var.xoffset) + var.xres) * static_cast<size_t>(layout.bytes);
    // Checked before mapping, since the clearing below and the frame target rely on it. With
    // xoffset 0, 800 pixels of 2 bytes need 1600 bytes, so a line of 1599 is refused.
    if (row_bytes > line || (static_cast<size_t>(var.yoffset) + var.yres) * line > size)
        return fail("its visible area lies outside its memory", EINVAL);
    void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fbdev.fd, 0);
    if (map == MAP_FAILED)
        return fail("cannot map its memory", errno);
    fbdev.map = static_cast<unsigned char *>(map);
    fbdev.size = size;
    unsigned char *visible = fbdev.map + var.yoffset * line + var.xoffset * static_cast<size_t>(layout.bytes);
    // Row by row, because a line may be longer than its visible pixels; memory outside the visible
    // area keeps its contents.
    for (uint32_t y = 0; y < var.yres; ++y)
        std::memset(visible + y * line, 0, var.xres * static_cast<size_t>(layout.bytes));
    fbdev.target = frame_target_for(visible, line, static_cast<int>(var.xres), static_cast<int>(var.yres),
                                    layout, config.display_place);
    return 0;
}

int fbdev_setup(int fd)
{
    fbdev.fd = fd;
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
    if (ioctl(fbdev.fd, FBIOGET_VSCREENINFO, &var) < 0 || ioctl(fbdev.fd, FBIOGET_FSCREENINFO, &fix) < 0)
        return fail("not a frame buffer device", errno);
    pixel_layout layout;
    std::string why;
    if (!platform::fbdev_layout(var, fix, layout, why))
        return fail("its pixels are " + why, ENOTSUP);
    if (fbdev_map(var, fix, layout) < 0)
        return -1;
    // The id is a 16-byte field that need not end in a zero, hence the precision.
    UI_LOG(LOG_INFO, "display %s: \"%.16s\" %ux%u, %s, %u bytes a line, %s", choice().c_str(), fix.id,
           var.xres, var.yres, pixel_layout_name(layout).c_str(), fix.line_length,
           frame_position_text(fbdev.target.at, config.display_place).c_str());
    return 0;
}

}  // namespace

// Works from the two structures alone, without a device; why is set only when the result is false.
bool platform::fbdev_layout(const fb_var_screeninfo &var, const fb_fix_screeninfo &fix, pixel_layout &layout,
                            std::string &why)
{
    if (fix.type != FB_TYPE_PACKED_PIXELS || fix.visual != FB_VISUAL_TRUECOLOR || var.grayscale != 0) {
        why = "not packed true colour (type " + std::to_string(fix.type) + ", visual " +
              std::to_string(fix.visual) + ", grayscale " + std::to_string(var.grayscale) + ")";
        return false;
    }
    auto channel = [](const fb_bitfield &b) {
        // A channel with its bits in reverse order gets length 0, whatever length the driver gave.
        return pixel_channel{static_cast<int>(b.offset), b.msb_right ? 0 : static_cast<int>(b.length)};
    };
    layout = {static_cast<int>(var.bits_per_pixel / 8), channel(var.red), channel(var.green),
              channel(var.blue)};
    // The division above truncates: 15 bits would pass as 1 byte, so the remainder is tested too.
    if (var.bits_per_pixel % 8 != 0 || !pixel_layout_usable(layout)) {
        why = std::to_string(var.bits_per_pixel) + "-bit, red " + std::to_string(var.red.offset) + "+" +
              std::to_string(var.red.length) + ", green " + std::to_string(var.green.offset) + "+" +
              std::to_string(var.green.length) + ", blue " + std::to_string(var.blue.offset) + "+" +
              std::to_string(var.blue.length);
        return false;
    }
    return true;
}

int platform::fbdev_open(int, const dev_ops **ops)
{
    return panel_open({choice(), fbdev_show, fbdev_power, fbdev_close}, fbdev_setup, ops);
}
