// SPDX-License-Identifier: GPL-2.0-only
// What the device layer's files share: the operations that differ between
// the kinds of descriptor, one table per kind, chosen once when the
// descriptor is opened (device.cpp) and kept with it; and what each kind's
// own file gives for that open. Only src/platform/device*.cpp and their
// tests use it.
#pragma once

#include <linux/fb.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "platform/frame_pixels.h"

struct dev_call;

namespace platform {

// Reads, seeks, polls and fstat are the plain system calls on every kind.
struct dev_ops {
    ssize_t (*write)(int fd, const void *buf, size_t count);
    int (*ioctl)(int fd, unsigned long request, void *arg, size_t arg_len);
    int (*ioctl_int)(int fd, unsigned long request, int value);
    // Before the descriptor is closed, or its number (closed elsewhere) is
    // opened anew; null where the kind keeps nothing of its own.
    void (*forget)(int fd);
    // dev_calls for a kind that can make them together; null where they are
    // made one after another.
    void (*calls)(int fd, dev_call *calls, size_t count);
};

// device_chardev.cpp: the plain system calls. A character device of the
// terminal (the display, the GPIO) and a plain file (a regular file, a FIFO,
// a block device, or whatever is opened for reading only, unlooked at, such
// as the keypad) have the same operations; the two tables share them.
extern const dev_ops chardev_ops;
extern const dev_ops file_ops;
ssize_t plain_write(int fd, const void *buf, size_t count);
int plain_ioctl(int fd, unsigned long request, void *arg, size_t arg_len);
int plain_ioctl_int(int fd, unsigned long request, int value);

// device_socket.cpp: a simulated device, a UNIX stream socket speaking the
// device protocol.
extern const dev_ops socket_ops;
int socket_connect(const std::string &path);        // the connected descriptor, or -1 (errno set)
void socket_track(int fd, const char *fixed_path);  // its link, watched from now on
void socket_on_reconnect(int fd, void (*callback)(int fd));
void socket_forget();  // at app_reset, which has dropped the retry timer

// device_partition.cpp: a regular file under the root's dev/ directory
// opened for writing, which never grows.
extern const dev_ops partition_ops;
// Whether fd, of status st, opened on path, is such a file.
bool is_partition(int fd, const std::string &path, const struct stat &st);

// device_panel.cpp: the display's requests on a mainline panel, whatever
// shows its pixels.
struct panel_output {
    std::string name;                         // "drm:/dev/dri/card0", for the messages
    int (*show)(const unsigned char *frame);  // the frame on the screen: 0, or -1 with errno
    int (*power)(bool on);                    // the same
    void (*close)();
};
extern const dev_ops panel_ops;
// The display's device (--display) opened and made ready by setup, which
// says in the log what failed; then the panel of that descriptor, with its
// backlight (--display-backlight), reported. One panel at a time.
int panel_open(const panel_output &output, int (*setup)(int fd), const dev_ops **ops);
// A step of a display's open that failed, in the log: -1 with errno error.
int display_failure(const std::string &name, const std::string &what, int error);
// For tests: the panel of fd from now on, and its backlight, reported.
void panel_start(int fd, const panel_output &output);

// device_drm.cpp, device_fbdev.cpp: the display on DRM/KMS (a dumb buffer)
// and on fbdev (its memory).
int drm_open(int flags, const dev_ops **ops);
int fbdev_open(int flags, const dev_ops **ops);
// The pixel layout of a frame buffer's screen information; false, with
// why, when the frame cannot be drawn in it.
bool fbdev_layout(const fb_var_screeninfo &var, const fb_fix_screeninfo &fix, pixel_layout &layout,
                  std::string &why);

// device_evdev.cpp: the keypad on an evdev device, its key events turned
// into the terminal's scan codes by the key map.
int evdev_open(int flags, const dev_ops **ops);
void evdev_forget();  // at app_reset, which has dropped its watches and timer

// device_backlight.cpp: the keypad backlight on a GPIO line or an LED.
int gpio_line_open(int flags, const dev_ops **ops);
int led_open(int flags, const dev_ops **ops);

// device_sysfs.cpp: what the backends read of /sys (under the root).
// The names in a directory, sorted, without "." and ".."; none if it cannot
// be read. (readdir64: a 32-bit program's readdir fails on the offsets of a
// 64-bit file system, which it meets under qemu-user.)
std::vector<std::string> directory_names(const std::string &path);
// The first line of a small file, its line end removed; empty if none.
std::string first_line(const std::string &path);

// device_brightness.cpp: a brightness file of /sys/class/leds or
// /sys/class/backlight (under the root), kept open.
struct brightness_file {
    int fd = -1;
    int max = 0;    // max_brightness
    int last = -1;  // last value written
};
// DIR/brightness opened, DIR/max_brightness read: 0, or -1 with errno.
int brightness_open(const std::string &dir, brightness_file &file);
// One write of value at the file's start: 0, or -1 with errno.
int brightness_set(brightness_file &file, int value);
void brightness_close(brightness_file &file);

}  // namespace platform
