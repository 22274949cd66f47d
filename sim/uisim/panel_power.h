// SPDX-License-Identifier: GPL-2.0-only
// The panel's power step as the simulator's front ends show it: off while the
// emulated panel is switched off, otherwise bright or dim by the dot-current
// levels.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "emu/terminal.h"

namespace uisim {

constexpr std::array<int32_t, 3> kBrightLevels{171, 74, 203};
constexpr std::array<int32_t, 3> kDimLevels{17, 17, 17};

// "off", "bright", "dim", or "levels R G B" for levels the server never sends.
inline std::string power_step(const emu::PanelState &panel)
{
    if (!panel.on)
        return "off";
    if (panel.levels == kBrightLevels)
        return "bright";
    if (panel.levels == kDimLevels)
        return "dim";
    return "levels " + std::to_string(panel.levels[0]) + " " + std::to_string(panel.levels[1]) + " " +
           std::to_string(panel.levels[2]);
}

}  // namespace uisim
