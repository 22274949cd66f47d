// SPDX-License-Identifier: GPL-2.0-only
// The inspector's store: the server's protocol tap records (docs/tap.md) in
// a bounded ring, each numbered in the order it came, and the connections
// they tell of. Not thread-safe: the owner locks.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace uisim {

constexpr size_t kTapRecordsKept = 4096;  // older records are dropped from the ring

class TapLog {
public:
    // A datagram from the tap: the record with its "seq" and the number of
    // the server that sent it ("server": 1 for the first, one more after each
    // start) added, or nothing when it is not a record.
    std::optional<nlohmann::json> add(const std::string &datagram);
    // The records kept whose seq is above `since`, oldest first.
    nlohmann::json since(uint64_t since) const;
    // The open connections, by number: conn, pid, program, focus, primary,
    // mode, queued.
    nlohmann::json connections() const;
    // A new server numbers its connections from 1 again.
    void server_started();

private:
    std::deque<nlohmann::json> records_;
    uint64_t next_seq_ = 1;
    int server_ = 0;
    std::map<long long, nlohmann::json> connections_;

    void follow(const nlohmann::json &record);
};

}  // namespace uisim
