// SPDX-License-Identifier: MIT
// The monitor's lines: a tap record decoded for people.
#include "monitor.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "text_escapes.h"

namespace uitools {
namespace {

using nlohmann::json;

// The bytes a string of the tap's carries: each character up to U+00FF is the
// byte of its code (in UTF-8 one or two bytes); any other stays as UTF-8.
std::string bytes_of(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if ((lead == 0xc2 || lead == 0xc3) && i + 1 < text.size() &&
            (static_cast<unsigned char>(text[i + 1]) & 0xc0) == 0x80)
            out += static_cast<char>((lead & 0x03) << 6 | (text[++i] & 0x3f));
        else
            out += text[i];
    }
    return out;
}

std::string text_of(const json &value) { return value.is_string() ? bytes_of(value.get<std::string>()) : ""; }

std::string text_of(const json &record, const char *name)
{
    const auto it = record.find(name);
    return it == record.end() ? std::string() : text_of(*it);
}

bool flag_of(const json &record, const char *name)
{
    const auto it = record.find(name);
    return it != record.end() && it->is_boolean() && it->get<bool>();
}

std::string quoted(const std::string &bytes) { return "\"" + printable(bytes) + "\""; }

// Rounds to the nearest whole number; std::to_string on the double itself would print 12 as
// "12.000000", also in the since= query.
std::string number_text(double n) { return std::to_string(std::llround(n)); }

// A request's payload as its command reads it (docs/tap.md).
std::string request_payload(const json &record)
{
    if (const auto lines = record.find("lines"); lines != record.end() && lines->is_array()) {
        std::string out;
        for (const json &line : *lines)
            out += (out.empty() ? "" : " | ") + printable(text_of(line));
        return out;
    }
    if (const auto icon = record.find("icon"); icon != record.end()) {
        std::string out =
            "icon " + (icon->is_string() ? text_of(*icon) : number_text(number_of(record, "icon", 0)));
        if (record.contains("state"))
            out += " " + text_of(record, "state");
        if (record.contains("level"))
            out += " level " + number_text(number_of(record, "level", 0));
        return out;
    }
    if (const auto power = record.find("power"); power != record.end())
        return "power " + (power->is_string() ? text_of(*power) : std::string("(none)"));
    return quoted(text_of(record, "text"));
}

}  // namespace

double number_of(const json &record, const char *name, double absent)
{
    const auto it = record.find(name);
    return it != record.end() && it->is_number() ? it->get<double>() : absent;
}

std::string monitor_line(const json &record)
{
    const std::string kind = text_of(record, "kind");
    char head[64];
    std::snprintf(head, sizeof head, "%10.3f #%s %c%c %-7s ", number_of(record, "t", 0) / 1000,
                  number_text(number_of(record, "conn", 0)).c_str(), flag_of(record, "focus") ? 'F' : '-',
                  flag_of(record, "primary") ? 'P' : '-', kind.c_str());
    std::string line = head;
    if (kind == "open" || kind == "close")
        line += printable(text_of(record, "program")) + " (pid " + number_text(number_of(record, "pid", -1)) +
                ")";
    else if (kind == "packet")
        line += text_of(record, "type") + " " + quoted(text_of(record, "text"));
    else
        line += text_of(record, "cmd") + " " + request_payload(record);
    if (const double dropped = number_of(record, "dropped", 0); dropped > 0)
        line += " (" + number_text(dropped) + " records lost before)";
    return line;
}

}  // namespace uitools
