// SPDX-License-Identifier: GPL-2.0-only
// The tap's ring of records and the connections table kept from them. A
// record tells of its own connection only: the focus and primary marks of
// the others follow from what the server does on an open or a close (the
// newest connection is the focus; a new primary comes with the next open).
#include "uisim/tap_log.h"

namespace uisim {
namespace {

using json = nlohmann::json;

// The screen a page request puts up, for the record after it to confirm.
const char *mode_of_page(const std::string &cmd)
{
    static const std::map<std::string, const char *, std::less<>> modes = {
        {"T", "text"},       {"w", "full-text"}, {"M", "menu"},        {"i", "input"},
        {"I", "full-input"}, {"p", "masked"},    {"P", "full-masked"},
    };
    auto it = modes.find(cmd);
    return it == modes.end() ? nullptr : it->second;
}

void clear_mark(std::map<long long, json> &connections, const char *mark)
{
    for (auto &[number, c] : connections)
        c[mark] = false;
}

}  // namespace

std::optional<json> TapLog::add(const std::string &datagram)
{
    json record = json::parse(datagram, nullptr, false);
    if (!record.is_object() || !record.contains("kind") || !record["kind"].is_string() ||
        !record.contains("conn") || !record["conn"].is_number_integer())
        return std::nullopt;
    record["seq"] = next_seq_++;
    record["server"] = server_;
    follow(record);
    records_.push_back(record);
    if (records_.size() > kTapRecordsKept)
        records_.pop_front();
    return record;
}

void TapLog::follow(const json &record)
{
    const std::string kind = record["kind"];
    const long long number = record["conn"];
    if (kind == "close") {
        auto gone = connections_.find(number);
        if (gone == connections_.end())
            return;
        const bool was_focus = gone->second.value("focus", false);
        connections_.erase(gone);
        if (was_focus && !connections_.empty())
            connections_.rbegin()->second["focus"] = true;
        if (record.value("primary", false))
            clear_mark(connections_, "primary");
        return;
    }
    json &c = connections_[number];
    if (c.is_null() || kind == "open")
        c = {{"conn", number}, {"pid", record.value("pid", -1)}, {"program", record.value("program", "")}};
    for (const char *mark : {"focus", "primary"}) {
        const bool set = record.value(mark, false);
        if (set)
            clear_mark(connections_, mark);
        c[mark] = set;
    }
    c["mode"] = record.value("mode", "none");
    c["queued"] = record.value("queued", 0);
    if (kind == "request" && record.contains("cmd") && record["cmd"].is_string())
        if (const char *mode = mode_of_page(record["cmd"]))
            c["mode"] = mode;
}

json TapLog::since(uint64_t since) const
{
    json out = json::array();
    for (const json &record : records_)
        if (record["seq"].get<uint64_t>() > since)
            out.push_back(record);
    return out;
}

json TapLog::connections() const
{
    json out = json::array();
    for (const auto &[number, c] : connections_)
        out.push_back(c);
    return out;
}

void TapLog::server_started()
{
    connections_.clear();
    ++server_;
}

}  // namespace uisim
