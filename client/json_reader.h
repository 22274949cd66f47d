// SPDX-License-Identifier: MIT
// A minimal JSON reader for the tools: enough for the records of the UI
// server's protocol tap (objects of strings, numbers, booleans, null and
// arrays). Strings come back as bytes: \u00XX as the byte XX, other
// characters as UTF-8.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace uitools {

struct json_value {
    enum class type { null, boolean, number, string, array, object } kind = type::null;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<json_value> array;
    std::map<std::string, json_value> object;

    // The member `name` of an object, or nullptr.
    const json_value *find(const std::string &name) const;
};

// The whole text as one value, or nothing when it is not JSON.
std::optional<json_value> read_json(std::string_view text);

}  // namespace uitools
