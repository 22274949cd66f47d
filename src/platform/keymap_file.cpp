// SPDX-License-Identifier: GPL-2.0-only
// The key map's file: one line a key, checked field by field.
#include "platform/keymap_file.h"

#include <charconv>
#include <linux/input-event-codes.h>

#include "platform/drivers.h"

static_assert(KEYMAP_CODES == KEY_CNT);

namespace {

std::vector<std::string_view> fields_of(std::string_view line)
{
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> fields;
    size_t at = 0;
    while ((at = line.find_first_not_of(" \t\r", at)) != std::string_view::npos) {
        size_t end = line.find_first_of(" \t\r", at);
        if (end == std::string_view::npos)
            end = line.size();
        fields.push_back(line.substr(at, end - at));
        at = end;
    }
    return fields;
}

// A whole number in decimal, or in hexadecimal after "0x"; -1 if it is none.
long number_of(std::string_view text)
{
    int base = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    long value = -1;
    const char *end = text.data() + text.size();
    if (text.empty() || text.size() > 4 || text[0] == '-' || text[0] == '+')
        return -1;
    auto [stop, error] = std::from_chars(text.data(), end, value, base);
    return error == std::errc() && stop == end ? value : -1;
}

int key_of(std::string_view field)
{
    const int by_name = key_code(field);
    if (by_name >= 0)
        return by_name;
    const long number = number_of(field);
    return number > 0 && number < KEYMAP_CODES ? static_cast<int>(number) : -1;
}

std::string hex(long code)
{
    static const char digits[] = "0123456789abcdef";
    return std::string("0x") + digits[(code >> 4) & 15] + digits[code & 15];
}

// The line's key and codes into map; an empty text, or what is wrong.
std::string bind_line(const std::vector<std::string_view> &fields, key_map &map,
                      std::array<int, KEYMAP_CODES> &line_of, int line)
{
    if (fields.size() < 2)
        return "a key and the scan code of its press are needed";
    if (fields.size() > 3)
        return "more than a key, a press and a release: '" + std::string(fields[3]) + "'";
    const int key = key_of(fields[0]);
    if (key < 0)
        return "unknown key '" + std::string(fields[0]) + "'";
    const long press = number_of(fields[1]);
    if (press < 0 || press >= KBD_RELEASE_BIT)
        return "'" + std::string(fields[1]) + "' is no scan code of a press (0x00 to 0x7f)";
    long release = -1;
    if (fields.size() == 3) {
        release = number_of(fields[2]);
        if (release != (press | KBD_RELEASE_BIT))
            return "'" + std::string(fields[2]) + "' is not the release of " + hex(press) + " (" +
                   hex(press | KBD_RELEASE_BIT) + ")";
    }
    if (line_of[key] != 0)
        return std::string(fields[0]) + " is mapped already, on line " + std::to_string(line_of[key]);
    line_of[key] = line;
    map.keys[key] = {static_cast<int16_t>(press), static_cast<int16_t>(release)};
    ++map.count;
    return {};
}

}  // namespace

key_map keymap_parse(std::string_view text, std::vector<keymap_problem> &problems)
{
    key_map map;
    std::array<int, KEYMAP_CODES> line_of{};
    int line = 0;
    while (!text.empty()) {
        ++line;
        const size_t end = text.find('\n');
        const std::string_view content = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const std::vector<std::string_view> fields = fields_of(content);
        if (fields.empty())
            continue;
        std::string problem = bind_line(fields, map, line_of, line);
        if (!problem.empty())
            problems.push_back({line, std::move(problem)});
    }
    if (map.count == 0)
        problems.push_back({0, "no key in the map"});
    return map;
}

int key_code(std::string_view name)
{
    for (const key_name_entry &entry : kernel_key_names())
        if (name == entry.name)
            return entry.code;
    return -1;
}
