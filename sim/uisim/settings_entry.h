// SPDX-License-Identifier: GPL-2.0-only
// The settings entry "syscfg" as the simulator's front ends edit it: one
// NAME="value" line per setting (the form the server reads).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace uisim {

using Settings = std::vector<std::pair<std::string, std::string>>;

inline Settings parse_settings(const std::string &entry)
{
    Settings settings;
    size_t start = 0;
    while (start < entry.size()) {
        size_t end = entry.find('\n', start);
        std::string line = entry.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? entry.size() : end + 1;
        size_t eq = line.find("=\"");
        if (eq == std::string::npos || line.size() < eq + 3 || line.back() != '"')
            continue;
        settings.emplace_back(line.substr(0, eq), line.substr(eq + 2, line.size() - eq - 3));
    }
    return settings;
}

// A name and a value that fit on one NAME="value" line.
inline bool valid_setting(const std::string &name, const std::string &value)
{
    return !name.empty() && name.find_first_of("=\"\n") == std::string::npos &&
           value.find_first_of("\"\n") == std::string::npos;
}

// Sets name to value, or removes it when value is empty; the others keep their order.
inline void set_setting(Settings &settings, const std::string &name, const std::string &value)
{
    std::erase_if(settings, [&](const auto &s) { return s.first == name; });
    if (!value.empty())
        settings.emplace_back(name, value);
}

}  // namespace uisim
