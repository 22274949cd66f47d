// SPDX-License-Identifier: GPL-2.0-only
// The keypad on an evdev device (gpio-keys, matrix-keypad, a keyboard),
// found by its path or by its name. The descriptor the server gets is the
// read end of a pipe that carries what the terminal's keypad would send:
// one scan code byte per key event of the key map (a press, and the release
// of the keys whose release the terminal reports). So a readable keypad has
// a key waiting, exactly as /dev/kbd: the events the map does not know, the
// kernel's reports and repeats never wake the server, and its rules for
// reading, floods and rests hold unchanged.
//
// The device behind it is this file's: a device that is not there yet, or
// goes away (unplugged, its FIFO's writer gone), is said once and looked
// for again every KEYPAD_LOOK_MS on the framework clock; the server goes on
// and its keys come back with the device.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "platform/app.h"
#include "platform/device.h"
#include "platform/device_ops.h"
#include "platform/framework.h"

namespace {

using platform::config;

constexpr char log_module[] = "keypad";

enum : int { KEYPAD_LOOK_MS = 1000 };

struct keypad_source {
    int write_end = -1;  // of the pipe whose read end is the server's
    int device = -1;     // the evdev device, -1 while it is not there
    std::string path;    // where it was found
    bool missing_said = false;
    bool dropping = false;  // the kernel dropped events: the rest of its report is left out
    unsigned char partial[sizeof(input_event)];
    size_t partial_bytes = 0;  // of an event a FIFO has given only a part of
};

// By the server's descriptor; a device's watch holds its source's address,
// which no insertion moves.
std::unordered_map<int, keypad_source> sources;
int look_timer;  // while a source has no device

std::string choice()
{
    return (config.keypad == platform::keypad_kind::evdev_name ? "name:" : "evdev:") + config.keypad_device;
}

void source_readable(void *context, int events);

// The input event device whose name (sysfs) is name: the lowest eventN.
std::string device_named(const std::string &name)
{
    long best = LONG_MAX;
    for (const std::string &entry : platform::directory_names(dev_resolve("/sys/class/input"))) {
        char *end = nullptr;
        if (!entry.starts_with("event") || entry.size() == 5)
            continue;
        const long number = std::strtol(entry.c_str() + 5, &end, 10);
        const std::string attribute = "/sys/class/input/" + entry + "/device/name";
        if (*end == '\0' && number < best && platform::first_line(dev_resolve(attribute.c_str())) == name)
            best = number;
    }
    return best == LONG_MAX ? std::string() : "/dev/input/event" + std::to_string(best);
}

// What the device says of itself: its name and how many of the map's keys it has.
std::string device_report(int fd)
{
    char name[128] = {};
    unsigned long bits[KEYMAP_CODES / (8 * sizeof(unsigned long)) + 1] = {};
    if (ioctl(fd, EVIOCGNAME(sizeof name - 1), name) < 0 ||
        ioctl(fd, EVIOCGBIT(EV_KEY, sizeof bits), bits) < 0)
        return "no name nor keys to tell (not an evdev device): read as input events";
    int has = 0;
    for (int code = 0; code < KEYMAP_CODES; ++code)
        if (config.keymap.keys[code].press >= 0 &&
            (bits[code / (8 * sizeof bits[0])] >> (code % (8 * sizeof bits[0]))) & 1)
            ++has;
    return "\"" + std::string(name) + "\", with " + std::to_string(has) + " of the key map's " +
           std::to_string(config.keymap.count) + " keys";
}

// A character device must be an input event device; a FIFO (a test's
// stand-in) is read as one.
bool open_device(keypad_source &s, std::string &why)
{
    const std::string path = config.keypad == platform::keypad_kind::evdev_name
                                 ? device_named(config.keypad_device)
                                 : config.keypad_device;
    if (path.empty()) {
        why = "no input device of that name in /sys/class/input";
        return false;
    }
    const int fd = open(dev_resolve(path.c_str()).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    int version = 0;
    if (fd < 0 || fstat(fd, &st) < 0) {
        why = path + ": " + std::strerror(errno);
    } else if (!S_ISFIFO(st.st_mode) && (!S_ISCHR(st.st_mode) || ioctl(fd, EVIOCGVERSION, &version) < 0)) {
        why = path + ": not an input event device";
    } else {
        s.device = fd;
        s.path = path;
        s.partial_bytes = 0;
        s.dropping = false;
        register_sock(fd, APP_READABLE, &s, source_readable);
        return true;
    }
    if (fd >= 0)
        close(fd);
    return false;
}

void look_due(void *);

// The look runs while a source has no device.
void look_schedule()
{
    const bool missing = std::any_of(sources.begin(), sources.end(),
                                     [](const auto &entry) { return entry.second.device < 0; });
    if (!missing) {
        stop_timer(look_timer);
        return;
    }
    if (!look_timer)
        look_timer = create_timer(KEYPAD_LOOK_MS, nullptr, look_due);
    start_timer(look_timer, -1);
}

void look_due(void *)
{
    for (auto &[fd, s] : sources) {
        std::string why;
        if (s.device < 0 && open_device(s, why)) {
            UI_LOG(LOG_INFO, "keypad %s: %s found: %s", choice().c_str(), s.path.c_str(),
                   device_report(s.device).c_str());
            s.missing_said = false;
        }
    }
    look_schedule();
}

// Said once until the device is back.
void device_missing(keypad_source &s, const std::string &why)
{
    if (!s.missing_said)
        UI_LOG(LOG_FAILED, "FAILED: keypad %s: %s: looking for it every %d ms", choice().c_str(), why.c_str(),
               KEYPAD_LOOK_MS);
    s.missing_said = true;
    look_schedule();
}

void device_lost(keypad_source &s, const std::string &why)
{
    unregister_sock(s.device, &s, source_readable);
    close(s.device);
    s.device = -1;
    device_missing(s, s.path + ": " + why);
}

// One event into codes: the key map's code for a press or a release. A
// repeat (value 2) is the kernel's auto-repeat, which the terminal's keypad
// has not. After SYN_DROPPED the kernel's report is incomplete: its events
// are left out up to the next SYN_REPORT.
void take_event(keypad_source &s, const input_event &event, std::string &codes)
{
    if (event.type == EV_SYN) {
        if (event.code == SYN_DROPPED && !s.dropping)
            UI_LOG(LOG_FAILED,
                   "FAILED: keypad %s: %s: the kernel dropped key events: the keys of that moment are lost",
                   choice().c_str(), s.path.c_str());
        s.dropping = event.code == SYN_DROPPED || (s.dropping && event.code != SYN_REPORT);
        return;
    }
    if (s.dropping || event.type != EV_KEY || event.code >= KEYMAP_CODES)
        return;
    const key_binding &binding = config.keymap.keys[event.code];
    const int code = event.value == 1 ? binding.press : event.value == 0 ? binding.release : -1;
    if (code >= 0)
        codes.push_back(static_cast<char>(code));
}

void pass_codes(keypad_source &s, const std::string &codes)
{
    if (codes.empty())
        return;
    const ssize_t written = write(s.write_end, codes.data(), codes.size());
    if (written != static_cast<ssize_t>(codes.size()))
        UI_LOG(LOG_FAILED,
               "FAILED: keypad %s: %s: %zu key events dropped: the keys before them are not read yet",
               choice().c_str(), s.path.c_str(),
               codes.size() - static_cast<size_t>(std::max<ssize_t>(written, 0)));
}

void source_readable(void *context, int)
{
    keypad_source &s = *static_cast<keypad_source *>(context);
    unsigned char buffer[64 * sizeof(input_event)];
    std::memcpy(buffer, s.partial, s.partial_bytes);
    const ssize_t got = read(s.device, buffer + s.partial_bytes, sizeof buffer - s.partial_bytes);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0) {
        device_lost(s, got == 0 ? "end of file" : std::strerror(errno));
        return;
    }
    const size_t bytes = s.partial_bytes + static_cast<size_t>(got);
    const size_t whole = bytes / sizeof(input_event);
    std::string codes;
    for (size_t i = 0; i < whole; ++i) {
        input_event event;
        std::memcpy(&event, buffer + i * sizeof event, sizeof event);
        take_event(s, event, codes);
    }
    s.partial_bytes = bytes - whole * sizeof(input_event);
    std::memcpy(s.partial, buffer + whole * sizeof(input_event), s.partial_bytes);
    pass_codes(s, codes);
}

void source_forget(int fd)
{
    auto it = sources.find(fd);
    if (it == sources.end())
        return;
    keypad_source &s = it->second;
    if (s.device >= 0) {
        unregister_sock(s.device, &s, source_readable);
        close(s.device);
    }
    close(s.write_end);
    sources.erase(it);
    look_schedule();
}

// Reads are the pipe's own.
constexpr platform::dev_ops evdev_ops = {platform::plain_write, platform::plain_ioctl,
                                         platform::plain_ioctl_int, source_forget, nullptr};

}  // namespace

int platform::evdev_open(int flags, const dev_ops **ops)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | (flags & O_NONBLOCK)) < 0)
        return -1;
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    source_forget(ends[0]);  // one whose descriptor was closed without dev_close
    keypad_source &s = sources[ends[0]];
    s.write_end = ends[1];
    std::string why;
    if (open_device(s, why))
        UI_LOG(LOG_INFO, "keypad %s: %s: %s", choice().c_str(), s.path.c_str(),
               device_report(s.device).c_str());
    else
        device_missing(s, why);
    *ops = &evdev_ops;
    return ends[0];
}

void platform::evdev_forget()
{
    for (auto &[fd, s] : sources) {
        if (s.device >= 0)
            close(s.device);
        close(s.write_end);
    }
    sources.clear();
    look_timer = 0;
}
