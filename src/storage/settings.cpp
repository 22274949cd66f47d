// SPDX-License-Identifier: GPL-2.0-only
// getsyscfg, the framework's settings lookup (platform/app.h): lines
// NAME="value" in the registry entry "syscfg", read from the device on every
// lookup so that no value is ever stale. It lives with the registry it reads,
// so that the platform depends on nothing above it.
#include <array>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/app.h"
#include "storage/registry.h"

namespace {

constexpr int entry_size = SYSCFG_CAPACITY;
std::array<char, entry_size + 1> value_buffer;

// The value of the line NAME="value" in text, or null.
const char *find_setting(std::string_view text, std::string_view name)
{
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.size() < name.size() + 3 || !line.starts_with(name) ||
            line.substr(name.size(), 2) != "=\"" || !line.ends_with('"'))
            continue;
        std::string_view value = line.substr(name.size() + 2, line.size() - name.size() - 3);
        value.copy(value_buffer.data(), value.size());
        value_buffer[value.size()] = '\0';
        return value_buffer.data();
    }
    return nullptr;
}

}  // namespace

const char *getsyscfg(const char *name)
{
    if (!name || !*name || std::strchr(name, '='))
        return nullptr;
    // Only the bytes read are looked at: no need to clear 32 KiB per lookup.
    auto entry = std::make_unique_for_overwrite<char[]>(entry_size);
    int length = read_registry("syscfg", entry.get(), entry_size);
    if (length <= 0)
        return nullptr;
    return find_setting(std::string_view(entry.get(), static_cast<size_t>(length)), name);
}
