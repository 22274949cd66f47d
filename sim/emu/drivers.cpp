// SPDX-License-Identifier: GPL-2.0-only
#include "emu/drivers.h"

#include <cerrno>
#include <cstring>

namespace emu {

namespace {

// Plays the display and GPIO drivers on state held in memory. serve takes a request through one
// path under the mutex: a fault set by fail decides first, then form_error checks it against the
// table of forms, and only a request that passes both reaches apply, which changes the panel or
// backlight and adds events. The request is then recorded, whether it failed or not, if recording
// is on.
constexpr int32_t kBacklightLine = 7;
constexpr std::array<int32_t, 3> kBrightLevels = {171, 74, 203};

// Each row gives device, request, op and the fewest payload bytes; apply reads payloads without
// checks of its own and relies on these lengths.
constexpr RequestForm kRequestForms[] = {
    {"glcd", 161, DEV_OP_IOCTL_PTR, 16}, {"glcd", 8, DEV_OP_IOCTL_PTR, 4}, {"glcd", 12, DEV_OP_IOCTL_INT, 0},
    {"glcd", 14, DEV_OP_IOCTL_PTR, 12},  {"glcd", 2, DEV_OP_IOCTL_PTR, 4}, {"gpio", 1, DEV_OP_IOCTL_PTR, 8},
};

// The caller makes sure that bytes index * 4 to index * 4 + 3 exist. The bytes CB 00 00 00 give
// 203; the sum is built unsigned so that a high top byte does not shift into a sign bit.
int32_t int_at(const std::vector<uint8_t> &bytes, size_t index)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(bytes[index * 4 + i]) << (8 * i);
    return static_cast<int32_t>(v);
}

// The errno a driver gives a request of the wrong form, 0 when well formed.
int form_error(const DeviceRequest &r)
{
    // A display write of any length is well formed; apply decides whether it is a frame.
    if (r.op == DEV_OP_WRITE)
        return r.device == "glcd" ? 0 : EINVAL;
    if (r.op != DEV_OP_IOCTL_PTR && r.op != DEV_OP_IOCTL_INT)
        return EINVAL;
    const RequestForm *form = request_form(r.device, r.request);
    if (!form)
        return ENOTTY;
    if (r.op != form->op)
        return form->op == DEV_OP_IOCTL_PTR ? EFAULT : EINVAL;
    // A longer payload is accepted: request 14 with 11 bytes gives EFAULT, with 12 or more 0.
    return r.payload.size() < form->length ? EFAULT : 0;
}

}  // namespace

const RequestForm *request_form(const std::string &device, uint32_t request)
{
    for (const RequestForm &form : kRequestForms)
        if (device == form.device && request == form.request)
            return &form;
    return nullptr;
}

std::vector<int32_t> DeviceRequest::ints() const
{
    // Bytes after the last whole integer are dropped: 10 bytes give 2 values.
    std::vector<int32_t> values(payload.size() / 4);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = int_at(payload, i);
    return values;
}

dev_reply Drivers::serve(DeviceRequest request, std::vector<Event> &events)
{
    std::lock_guard lock(mutex_);
    // A write returns its byte count and an ioctl 0, unless an error replaces the reply below.
    dev_reply reply{request.op == DEV_OP_WRITE ? static_cast<int>(request.payload.size()) : 0, 0};
    // Writes are looked up under request 0, the same key that fail stores them under.
    uint32_t fault_request = request.op == DEV_OP_WRITE ? 0 : request.request;
    auto fault = faults_.find({request.device, request.op, fault_request});
    int err = fault != faults_.end() ? fault->second : form_error(request);
    if (err != 0)
        reply = {-1, err};
    else
        apply(request, reply, events);
    // Moved only here, since the lookup, the check and apply all read the request.
    if (record_requests_)
        requests_.push_back(std::move(request));
    return reply;
}

void Drivers::record(DeviceRequest request)
{
    std::lock_guard lock(mutex_);
    if (record_requests_)
        requests_.push_back(std::move(request));
}

// The effect of a well-formed request on the panel or the backlight.
void Drivers::apply(const DeviceRequest &r, dev_reply &reply, std::vector<Event> &events)
{
    // form_error lets only request 1 through for this device, with at least 8 bytes: the line in
    // the first four, the state in byte 4. Other lines succeed without effect.
    if (r.device == "gpio") {
        if (int_at(r.payload, 0) == kBacklightLine) {
            backlight_.state = r.payload[4];
            ++backlight_.requests;
            events.push_back({Event::Backlight, std::to_string(backlight_.state)});
        }
        return;
    }
    if (r.op == DEV_OP_WRITE) {
        // A write of another size than 61,440 bytes still succeeds, but leaves the picture, the
        // count and the power as they were.
        if (r.payload.size() == static_cast<size_t>(kFrameBytes)) {
            std::memcpy(panel_.frame.data(), r.payload.data(), kFrameBytes);
            ++panel_.frames;
            events.push_back({Event::Frame, std::to_string(panel_.frames)});
            // The driver brings a switched-off panel back with the bright
            // levels and a frame; request 2 with 1 comes only at start-up.
            if (!panel_.on && panel_.levels == kBrightLevels) {
                panel_.on = true;
                events.push_back({Event::Power, "on"});
            }
        }
        reply.result = static_cast<int>(r.payload.size());
    } else if (r.request == 2) {
        // Any value other than 0 turns the panel on. Display requests that match no branch here
        // succeed with result 0 and no event.
        panel_.on = int_at(r.payload, 0) != 0;
        events.push_back({Event::Power, panel_.on ? "on" : "off"});
    } else if (r.request == 14) {
        for (size_t i = 0; i < panel_.levels.size(); ++i)
            panel_.levels[i] = int_at(r.payload, i);
        events.push_back({Event::Levels, std::to_string(panel_.levels[0]) + " " +
                                             std::to_string(panel_.levels[1]) + " " +
                                             std::to_string(panel_.levels[2])});
    }
}

std::vector<DeviceRequest> Drivers::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<DeviceRequest> Drivers::requests(const std::string &device) const
{
    std::lock_guard lock(mutex_);
    std::vector<DeviceRequest> selected;
    for (const DeviceRequest &r : requests_)
        if (r.device == device)
            selected.push_back(r);
    return selected;
}

std::vector<DeviceRequest> Drivers::requests_from(size_t first) const
{
    std::lock_guard lock(mutex_);
    // Also keeps the iterator below within the vector. With 5 records, first 3 gives the last two
    // and first 5 gives none.
    if (first >= requests_.size())
        return {};
    return {requests_.begin() + static_cast<long>(first), requests_.end()};
}

void Drivers::clear_requests()
{
    std::lock_guard lock(mutex_);
    requests_.clear();
}

PanelState Drivers::panel() const
{
    std::lock_guard lock(mutex_);
    return panel_;
}

void Drivers::restart_panel()
{
    std::lock_guard lock(mutex_);
    // The levels go back to 0 as well, so a frame alone does not switch the panel on again until
    // request 14 has brought the bright levels.
    panel_ = PanelState{.frames = panel_.frames};
}

BacklightState Drivers::backlight() const
{
    std::lock_guard lock(mutex_);
    return backlight_;
}

void Drivers::fail(const std::string &device, uint32_t op, uint32_t request, int err)
{
    std::lock_guard lock(mutex_);
    auto key = std::make_tuple(device, op, op == DEV_OP_WRITE ? 0u : request);
    if (err == 0)
        faults_.erase(key);
    else
        faults_[key] = err;
}

}  // namespace emu
