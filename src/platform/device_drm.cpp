// SPDX-License-Identifier: GPL-2.0-only
// The display on DRM/KMS: the first connected connector in its preferred
// mode, on a CRTC its encoders can drive, showing one dumb buffer that is set
// once. A frame is converted into the buffer, then DIRTYFB tells the driver
// which part changed (a driver that scans the buffer out as it is answers
// ENOSYS once, and is not asked again). The power is the connector's DPMS.
#include <cerrno>
#include <cstring>
#include <drm_fourcc.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include "platform/app.h"
#include "platform/device_ops.h"
#include "platform/drivers.h"
#include "platform/framework.h"

namespace {

using platform::config;

constexpr char log_module[] = "display";

struct drm_display {
    int fd = -1;
    uint32_t connector = 0;
    uint32_t crtc = 0;
    uint32_t handle = 0;  // of the dumb buffer
    uint32_t fb = 0;
    uint32_t dpms = 0;  // the connector's DPMS property, 0 if it has none
    unsigned char *map = nullptr;
    size_t size = 0;
    bool dirty = true;  // the driver wants DIRTYFB after a frame
    frame_target target{};
};
drm_display drm;

using resources_ptr = std::unique_ptr<drmModeRes, decltype(&drmModeFreeResources)>;
using connector_ptr = std::unique_ptr<drmModeConnector, decltype(&drmModeFreeConnector)>;
using encoder_ptr = std::unique_ptr<drmModeEncoder, decltype(&drmModeFreeEncoder)>;

std::string choice() { return "drm:" + config.display_path; }

int fail(const std::string &what, int error) { return platform::display_failure(choice(), what, error); }

// libdrm's mode calls return -errno.
int drm_result(int result)
{
    if (result >= 0)
        return 0;
    errno = -result;
    return -1;
}

std::string connector_name(const drmModeConnector &c)
{
    const char *type = drmModeGetConnectorTypeName(c.connector_type);
    return std::string(type ? type : "connector") + "-" + std::to_string(c.connector_type_id);
}

connector_ptr first_connected(const drmModeRes &res)
{
    for (int i = 0; i < res.count_connectors; ++i) {
        connector_ptr c(drmModeGetConnector(drm.fd, res.connectors[i]), drmModeFreeConnector);
        if (c && c->connection == DRM_MODE_CONNECTED && c->count_modes > 0)
            return c;
    }
    return {nullptr, drmModeFreeConnector};
}

// The mode the connector prefers; without one (a virtual screen offers its
// whole list) the smallest that holds the frame, or else the largest.
const drmModeModeInfo &preferred_mode(const drmModeConnector &c)
{
    const drmModeModeInfo *best = &c.modes[0];
    auto area = [](const drmModeModeInfo *m) { return static_cast<long>(m->hdisplay) * m->vdisplay; };
    auto holds_frame = [](const drmModeModeInfo *m) {
        return m->hdisplay >= GLCD_WIDTH && m->vdisplay >= GLCD_HEIGHT;
    };
    for (int i = 0; i < c.count_modes; ++i) {
        const drmModeModeInfo *m = &c.modes[i];
        if (m->type & DRM_MODE_TYPE_PREFERRED)
            return *m;
        if (holds_frame(m) ? !holds_frame(best) || area(m) < area(best)
                           : !holds_frame(best) && area(m) > area(best))
            best = m;
    }
    return *best;
}

// The CRTC the connector's encoder drives now, or the first one any of its
// encoders can drive; 0 if there is none.
uint32_t crtc_for(const drmModeRes &res, const drmModeConnector &c)
{
    encoder_ptr current(c.encoder_id ? drmModeGetEncoder(drm.fd, c.encoder_id) : nullptr, drmModeFreeEncoder);
    if (current && current->crtc_id)
        return current->crtc_id;
    for (int e = 0; e < c.count_encoders; ++e) {
        encoder_ptr encoder(drmModeGetEncoder(drm.fd, c.encoders[e]), drmModeFreeEncoder);
        for (int i = 0; encoder && i < res.count_crtcs && i < 32; ++i)
            if (encoder->possible_crtcs & (1u << i))
                return res.crtcs[i];
    }
    return 0;
}

uint32_t dpms_property(uint32_t connector)
{
    drmModeObjectProperties *props = drmModeObjectGetProperties(drm.fd, connector, DRM_MODE_OBJECT_CONNECTOR);
    uint32_t found = 0;
    for (uint32_t i = 0; props && i < props->count_props && !found; ++i) {
        drmModePropertyRes *prop = drmModeGetProperty(drm.fd, props->props[i]);
        if (prop && std::strcmp(prop->name, "DPMS") == 0)
            found = prop->prop_id;
        drmModeFreeProperty(prop);
    }
    drmModeFreeObjectProperties(props);
    return found;
}

// The dumb buffer in the mode's size, in the format the driver prefers
// (RGB565 where it says 16 bits, XRGB8888 otherwise), mapped and black.
int make_buffer(const drmModeModeInfo &mode, pixel_layout &layout)
{
    uint64_t depth = 0;
    const bool rgb565 = drmGetCap(drm.fd, DRM_CAP_DUMB_PREFERRED_DEPTH, &depth) == 0 && depth == 16;
    layout = rgb565 ? PIXEL_RGB565 : PIXEL_XRGB8888;
    uint32_t pitch = 0;
    uint64_t size = 0;
    if (drmModeCreateDumbBuffer(drm.fd, mode.hdisplay, mode.vdisplay, rgb565 ? 16 : 32, 0, &drm.handle,
                                &pitch, &size) != 0)
        return fail("cannot make a dumb buffer", errno);
    const uint32_t handles[4] = {drm.handle}, pitches[4] = {pitch}, offsets[4] = {};
    if (drmModeAddFB2(drm.fd, mode.hdisplay, mode.vdisplay, rgb565 ? DRM_FORMAT_RGB565 : DRM_FORMAT_XRGB8888,
                      handles, pitches, offsets, &drm.fb, 0) != 0)
        return fail("cannot make a frame buffer of the dumb buffer", errno);
    uint64_t offset = 0;
    if (drm_result(drmModeMapDumbBuffer(drm.fd, drm.handle, &offset)) < 0)
        return fail("cannot map the dumb buffer", errno);
    void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, drm.fd, static_cast<off_t>(offset));
    if (map == MAP_FAILED)
        return fail("cannot map the dumb buffer", errno);
    drm.map = static_cast<unsigned char *>(map);
    drm.size = size;
    std::memset(drm.map, 0, drm.size);
    drm.target = frame_target_for(drm.map, pitch, mode.hdisplay, mode.vdisplay, layout, config.display_place);
    return 0;
}

int drm_show(const unsigned char *frame)
{
    frame_convert(frame, drm.target);
    if (!drm.dirty)
        return 0;
    const frame_position &at = drm.target.at;
    drmModeClip clip{static_cast<uint16_t>(at.left), static_cast<uint16_t>(at.top),
                     static_cast<uint16_t>(at.left + at.width), static_cast<uint16_t>(at.top + at.height)};
    const int result = drmModeDirtyFB(drm.fd, drm.fb, &clip, 1);
    if (result == -ENOSYS) {
        drm.dirty = false;
        return 0;
    }
    return drm_result(result);
}

// Without DPMS (said at the start) the panel stays on.
int drm_power(bool on)
{
    if (!drm.dpms)
        return 0;
    return drm_result(drmModeConnectorSetProperty(drm.fd, drm.connector, drm.dpms,
                                                  on ? DRM_MODE_DPMS_ON : DRM_MODE_DPMS_OFF));
}

// The descriptor is closed by dev_close (or by panel_open on a failure).
void drm_close()
{
    if (drm.map)
        munmap(drm.map, drm.size);
    if (drm.fb)
        drmModeRmFB(drm.fd, drm.fb);
    if (drm.handle)
        drmModeDestroyDumbBuffer(drm.fd, drm.handle);
    drm = {};
}

int drm_setup(int fd)
{
    drm.fd = fd;
    resources_ptr res(drmModeGetResources(drm.fd), drmModeFreeResources);
    if (!res)
        return fail("no mode setting here (not the card's primary node?)", errno ? errno : ENODEV);
    connector_ptr connector = first_connected(*res);
    if (!connector)
        return fail("none of its " + std::to_string(res->count_connectors) +
                        " connectors is connected with a mode",
                    ENODEV);
    drm.connector = connector->connector_id;
    drm.crtc = crtc_for(*res, *connector);
    if (!drm.crtc)
        return fail("no CRTC for connector " + connector_name(*connector), ENODEV);
    const drmModeModeInfo mode = preferred_mode(*connector);
    pixel_layout layout;
    if (make_buffer(mode, layout) < 0)
        return -1;
    uint32_t connector_id = drm.connector;
    drmModeModeInfo set_mode = mode;
    if (drmModeSetCrtc(drm.fd, drm.crtc, drm.fb, 0, 0, &connector_id, 1, &set_mode) != 0)
        return fail("cannot set the mode (is another program the display's master?)", errno);
    drm.dpms = dpms_property(drm.connector);
    UI_LOG(LOG_INFO, "display %s: connector %s of %d, mode %dx%d, a dumb buffer of %s, %s, %s",
           choice().c_str(), connector_name(*connector).c_str(), res->count_connectors, mode.hdisplay,
           mode.vdisplay, pixel_layout_name(layout).c_str(),
           frame_position_text(drm.target.at, config.display_place).c_str(),
           drm.dpms ? "power by DPMS" : "no DPMS: the panel stays on");
    return 0;
}

}  // namespace

int platform::drm_open(int, const dev_ops **ops)
{
    return panel_open({choice(), drm_show, drm_power, drm_close}, drm_setup, ops);
}
