// SPDX-License-Identifier: GPL-2.0-only
// What the framework's own files share: the options app_init parsed and the
// hooks between the loop, the timers and the clock. Only src/platform/ uses it.
#pragma once

#include <string>
#include <sys/types.h>
#include <sys/un.h>

#include "platform/app.h"
#include "platform/frame_pixels.h"
#include "platform/keymap_file.h"

namespace platform {

// What stands behind the terminal's devices: their own drivers (the
// default), or a mainline kernel's interfaces through a backend of the
// device layer.
enum class display_kind { glcd, drm, fb };
enum class keypad_kind { kbd, evdev_path, evdev_name };
enum class backlight_kind { gpio_dev, gpio_line, led };

struct options {
    std::string root = "/";  // without a trailing slash, except "/" itself
    bool virtual_time = false;
    int log_level = 4;
    bool syslog = false;          // log and trace lines to DIR/dev/log instead of standard output and error
    bool debug_protocol = false;  // --debug protocol: the protocol tap is on
    std::string tap;              // --tap PATH: the datagram socket the tap's records go to
    std::string socket_group;     // --socket-group NAME: the group of the sockets unix_listen makes
    gid_t socket_gid = 0;         // its number
    bool daemon = false;          // --daemon: app_ready() forks, the first process ends
    std::string pidfile;          // --pidfile PATH: app_ready() writes the serving process's pid there
    std::string program = "app";

    display_kind display = display_kind::glcd;
    std::string display_path;  // drm:PATH, fb:PATH: a fixed path, resolved under the root
    frame_place display_place = frame_place::top_left;
    std::string display_backlight;  // under /sys/class/backlight; "none"; empty: the only one there
    keypad_kind keypad = keypad_kind::kbd;
    std::string keypad_device;  // evdev:PATH (a fixed path) or name:NAME
    std::string keymap_path;    // --keymap FILE; empty: the built-in map
    key_map keymap;             // read at start when an evdev keypad or --keymap is given
    backlight_kind backlight = backlight_kind::gpio_dev;
    std::string backlight_chip;  // gpio:CHIP:LINE: the chip's fixed path
    int backlight_line = -1;
    std::string backlight_led;  // led:NAME, under /sys/class/leds
};
extern options config;

// output.cpp
void output_start();                             // the streams' descriptors; the log socket under --syslog
void output_follow();                            // the streams follow descriptors 1 and 2 pointed elsewhere
void output_stop();                              // hands on what is held (bounded wait), then forgets it
void output_log(int level, std::string text);    // one __debug_log line
void output_trace(int where, std::string text);  // one trace_printf call
void output_stderr(std::string text);  // "<program>: " and text to standard error, even under --syslog

// tap_channel.cpp
void tap_channel_start();  // the tap's socket, under --debug protocol
void tap_channel_stop();

// loop.cpp
void loop_start();  // takes the reserve descriptor
// One pass over what is ready now, from inside a callback, without waiting:
// the due timers and every ready watch whose callback is not skipped. The
// number of callbacks run.
int loop_pass_without(bool (*skipped)(sock_callback callback));
void watches_forget();

// timer.cpp. Expiries are kept in nanoseconds of the framework clock, so that
// a timer on the real clock never runs before its whole period has passed (a
// rounded reading would make it early by up to its rounding).
long long timer_next_due_ns();            // the earliest expiry of a running timer, LLONG_MAX if none
bool timer_run_next(long long limit_ns);  // runs the earliest timer due at or before limit_ns
int timers_run_due();                     // runs every timer due now, each once; returns how many ran
void timers_forget();
// One expiry delay_ms from now, whatever the timer's period: for a wait that grows.
int timer_start_once_in(int handle, long long delay_ms);

// device.cpp
void devices_forget();  // after the watches and timers are gone: the socket links' retry timer and the evdev
                        // sources made anew

// signals.cpp
void signals_forget();      // the signals' watch closed, their old mask back
void signals_after_fork();  // the signals' watch made the forked child's own

// service.cpp
void service_stopping();  // "STOPPING=1" to NOTIFY_SOCKET, when set

// listen.cpp
bool unix_address(const std::string &path, sockaddr_un *address);  // false (errno set) when it does not fit

// clock.cpp
long long monotonic_ns();  // CLOCK_MONOTONIC, whatever the framework clock is
long long clock_now_ns();  // the framework clock in nanoseconds (whole milliseconds when virtual)
void clock_start();        // clock to 0; the clock socket under --virtual-time
void clock_stop();         // closes the clock socket and its clients

}  // namespace platform
