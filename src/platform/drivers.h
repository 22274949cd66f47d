// SPDX-License-Identifier: GPL-2.0-only
// The terminal's driver interface: what the display driver /dev/glcd and the
// GPIO driver /dev/gpio take (the frame, the request numbers and their
// arguments) and the keypad's release bit. The server speaks it whatever is
// behind the path; on a board without these drivers the device layer's
// backends carry it onto the kernel's own interfaces (DRM or fbdev, evdev,
// the GPIO character device or an LED).
#pragma once

#include <array>
#include <cstdint>

// The frame: 128 rows of 160 pixels, top row first, each pixel three bytes
// red, green, blue, each a 6-bit intensity in the low bits of its byte.
enum : int {
    GLCD_WIDTH = 160,
    GLCD_HEIGHT = 128,
    GLCD_PIXEL_BYTES = 3,
    GLCD_FRAME_BYTES = GLCD_WIDTH * GLCD_HEIGHT * GLCD_PIXEL_BYTES,  // 61,440
};

// Requests of /dev/glcd. All but GLCD_SET_MODE take a pointer to 32-bit
// integers: the area {x0, x1, y0, y1}, the start line, the three dot-current
// levels, the power (1 on, 0 off). GLCD_SET_MODE takes the integer itself.
enum : unsigned long {
    GLCD_SET_AREA = 161,
    GLCD_SET_START = 8,
    GLCD_SET_MODE = 12,
    GLCD_DOT_CURRENT = 14,
    GLCD_POWER = 2,
};

// The dot-current levels of the bright and the dim power steps.
using glcd_levels = std::array<int32_t, 3>;
inline constexpr glcd_levels GLCD_BRIGHT_LEVELS{171, 74, 203};
inline constexpr glcd_levels GLCD_DIM_LEVELS{17, 17, 17};

// Request 1 of /dev/gpio sets a line: the 8-byte record below. The keypad
// backlight is line 7.
enum : unsigned long { GPIO_SET = 1 };
enum : int { BL_GPIO_LINE = 7 };
struct gpio_record {
    int32_t id;
    uint8_t state;  // 1 lit, 0 dark
    uint8_t reserved[3];
};
static_assert(sizeof(gpio_record) == 8);

// A keypad scan code with this bit set reports the release of the key with
// the low seven bits.
enum : int { KBD_RELEASE_BIT = 0x80 };
