// SPDX-License-Identifier: GPL-2.0-only
// The terminal's display and GPIO drivers as the emulator plays them: each
// request is checked against the form the real driver takes, carried out on
// the panel's or the backlight's state and recorded. Whatever carries the
// requests serves them here: emu::Terminal's sockets on the PC, the character
// devices of the terminal image (sim/cuse) on the ARM kernel. Thread-safe;
// the state comes back as copies.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "platform/device_protocol.h"

namespace emu {

constexpr int kFrameWidth = 160;
constexpr int kFrameHeight = 128;
constexpr int kFrameBytes = kFrameWidth * kFrameHeight * 3;
using Frame = std::array<uint8_t, kFrameBytes>;

struct DeviceRequest {
    std::string device;  // "glcd" or "gpio"
    uint32_t op;         // 1 ioctl with pointer, 2 ioctl with integer, 3 write
    uint32_t request;
    int32_t value;
    std::vector<uint8_t> payload;

    // The payload read as little-endian 32-bit integers.
    std::vector<int32_t> ints() const;
};

struct PanelState {
    bool on = false;                  // request 2: 1 on, 0 off (starts off)
    std::array<int32_t, 3> levels{};  // last request 14
    uint64_t frames = 0;              // frame writes taken, across restarts
    Frame frame{};                    // last frame written
};

struct BacklightState {
    int state = -1;  // last state sent on line 7; -1 before any
    uint64_t requests = 0;
};

// What the emulator reports as it happens (from its own thread).
struct Event {
    enum Kind { Frame, Power, Levels, Backlight, ServiceRequest } kind;
    std::string text;  // for ServiceRequest: what was written to tmp/svcctl
};

// What a driver request needs: the op it must come with and, for a pointer
// argument, how many bytes the driver reads.
struct RequestForm {
    const char *device;
    uint32_t request;
    uint32_t op;
    uint32_t length;
};
// The form of a request the driver knows; null for any other.
const RequestForm *request_form(const std::string &device, uint32_t request);

class Drivers {
public:
    explicit Drivers(bool record_requests = true) : record_requests_(record_requests) {}

    // Carries out one request and records it. The reply is what the system
    // call returns; events gets what changed.
    dev_reply serve(DeviceRequest request, std::vector<Event> &events);
    // Records a request that is not carried out (a device that never answers).
    void record(DeviceRequest request);

    std::vector<DeviceRequest> requests() const;  // all, in arrival order
    std::vector<DeviceRequest> requests(const std::string &device) const;
    std::vector<DeviceRequest> requests_from(size_t first) const;  // from index first on
    void clear_requests();
    PanelState panel() const;
    BacklightState backlight() const;
    // A display driver that starts again has its panel off and blank; the
    // count of frames goes on.
    void restart_panel();

    // Makes the next and all later requests (op, request) on device fail with
    // errno err (result -1); err 0 removes the fault. request is ignored for writes.
    void fail(const std::string &device, uint32_t op, uint32_t request, int err);

private:
    void apply(const DeviceRequest &r, dev_reply &reply, std::vector<Event> &events);

    const bool record_requests_;
    mutable std::mutex mutex_;  // guards everything below
    std::vector<DeviceRequest> requests_;
    PanelState panel_;
    BacklightState backlight_;
    std::map<std::tuple<std::string, uint32_t, uint32_t>, int> faults_;
};

}  // namespace emu
