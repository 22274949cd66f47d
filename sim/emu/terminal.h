// SPDX-License-Identifier: GPL-2.0-only
// A simulated terminal: a root directory with the devices the server expects
// (DESIGN section 6), served from a thread of this process. The display and
// GPIO drivers are UNIX sockets speaking the device protocol, served by
// emu::Drivers (every request recorded, the panel's and backlight's state
// kept). Used by uisim, the tests and the benchmarks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emu/drivers.h"

namespace emu {

// How a device driver answers, for tests of a server that must not wait on
// its devices. A mode holds until it is set back to normal.
enum class DeviceMode {
    normal,
    silent,  // takes every request (recorded, not carried out) and never replies
    // carries out the next request on a connection and sends 4 bytes of its
    // reply; the requests after it on that connection are taken and never answered
    short_reply,
};

struct TerminalOptions {
    std::string root;                // empty: a new directory under /tmp, removed at the end
    bool service_controller = true;  // someone reads tmp/svcctl
    bool gpio = true;                // dev/gpio exists
    size_t partition_size = 64 * 4096;
    bool seed_registry = true;       // syscfg entry with the three settings
    std::string extension = "2000";  // SIP_LOCAL_PHONE_NUM of the seed
    std::string icons_dir;           // pictures to copy into usr/etc/icon (default: assets/icon)
    bool record_requests = true;     // keep every request for requests(); off for long runs
};

// The flash partitions of a terminal in dev_dir, as a root has them: fla5,
// fla6, fla7 and hwinfo of options.partition_size bytes, syscfg a symbolic
// link to fla5, whose registry is seeded with the extension number and both
// counters unless options.seed_registry is off. Throws std::runtime_error.
void make_flash(const std::string &dev_dir, const TerminalOptions &options);

class Terminal {
public:
    explicit Terminal(TerminalOptions options = {});
    ~Terminal();
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    const std::string &root() const;
    std::string path(const std::string &relative) const;  // root + "/" + relative

    std::vector<DeviceRequest> requests() const;  // all, in arrival order
    std::vector<DeviceRequest> requests(const std::string &device) const;
    void clear_requests();

    PanelState panel() const;
    BacklightState backlight() const;

    // One byte on dev/kbd.
    void key(uint8_t code);
    // Bytes on dev/kbd in one write, as a keypad driver's burst.
    void keys(const std::vector<uint8_t> &codes);
    // Closes the emulator's own ends of dev/kbd, so the server's read sees end of file.
    void close_keypad();
    // Opens them again after close_keypad: a writer is back.
    void open_keypad();
    // Key bytes written to dev/kbd that the server has not read yet.
    size_t keys_pending() const;
    // Waits (real time, bounded) until the server has read every key byte, so
    // that what follows (a clock step) comes after the keys. False on timeout.
    bool wait_keys_read(int timeout_ms = 5000) const;

    // Everything written to tmp/svcctl so far.
    std::vector<std::string> service_requests() const;

    // Makes the next and all later requests (op, request) on device fail with
    // errno err (result -1); err 0 removes the fault. request is ignored for writes.
    void fail(const std::string &device, uint32_t op, uint32_t request, int err);

    // Faults of a device's connections ("glcd" or "gpio"). set_mode changes
    // how every request from now on is answered. close_connections closes
    // the device's open connections (the driver dropping its clients); restart
    // also makes its listening socket anew at the same path (the driver
    // restarted): the panel is then as at the start, off, blank and without
    // levels (its count of frames goes on), while the backlight keeps its
    // line, as a GPIO output does. Both have taken effect when they return.
    void set_mode(const std::string &device, DeviceMode mode);
    void close_connections(const std::string &device);
    void restart(const std::string &device);
    // Connections the device has taken so far.
    uint64_t connections_taken(const std::string &device) const;

    // Writes the settings entry "syscfg" of dev/syscfg (NAME="value" lines).
    void write_settings(const std::vector<std::pair<std::string, std::string>> &settings);
    // Reads an entry of a registry image (base 0 for syscfg, 4096 for hwinfo); empty if invalid.
    std::string read_registry_entry(const std::string &device_relative, const std::string &name,
                                    int base = 0) const;

    void on_event(std::function<void(const Event &)> callback);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace emu
