// SPDX-License-Identifier: GPL-2.0-only
// The simulator's page (sim/web/), embedded in the binary at build time.
#pragma once

#include <span>
#include <string_view>

namespace uisim {

struct WebAsset {
    std::string_view path;  // as requested: "/index.html", "/app.js", ...
    std::string_view content_type;
    std::string_view data;
};

std::span<const WebAsset> web_assets();

}  // namespace uisim
