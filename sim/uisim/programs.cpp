// SPDX-License-Identifier: GPL-2.0-only
#include "uisim/programs.h"

#include <filesystem>
#include <system_error>

namespace uisim {
namespace {

constexpr const char *kInstalledServer = "../libexec/uisim/uisvr";

// relative (to the running uisim's directory) when uisim is installed, that
// is when its copy of the server is there; the build tree's path otherwise.
// One test for all three paths, so that an installation that lacks a file
// never borrows it from a build tree.
std::string installed_or_built(const char *relative, const char *built)
{
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    if (ec || !std::filesystem::exists(dir / kInstalledServer, ec))
        return built;
    return (dir / relative).lexically_normal().string();
}

}  // namespace

std::string default_server() { return installed_or_built(kInstalledServer, UISIM_SERVER_BINARY); }

std::string default_demo() { return installed_or_built("uidemo", UISIM_DEMO_BINARY); }

std::string default_icons() { return installed_or_built("../share/uisim/icon", UISIM_ICONS_DIR); }

}  // namespace uisim
