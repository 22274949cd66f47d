// SPDX-License-Identifier: GPL-2.0-only
#include "uisim/programs.h"

#include <filesystem>
#include <system_error>

namespace uisim {
namespace {

// relative (to the directory of the running uisim) when it exists, otherwise
// the build tree's.
std::string installed_or_built(const char *relative, const char *built)
{
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        std::filesystem::path installed = self.parent_path() / relative;
        if (std::filesystem::exists(installed, ec))
            return installed.lexically_normal().string();
    }
    return built;
}

}  // namespace

std::string default_server() { return installed_or_built("../sbin/uisvr", UISIM_SERVER_BINARY); }

std::string default_demo() { return installed_or_built("uidemo", UISIM_DEMO_BINARY); }

std::string default_icons() { return installed_or_built("../etc/icon", UISIM_ICONS_DIR); }

}  // namespace uisim
