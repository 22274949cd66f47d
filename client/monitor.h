// SPDX-License-Identifier: MIT
// uictl monitor: the UI server's protocol tap records (docs/tap.md) printed
// one line each for people, read from a tap socket bound here (a server run
// with --tap PATH) or from the simulator's HTTP API (uisim owns its root's
// tap and serves the records at /api/tap). The lines (monitor.cpp) need only
// nlohmann-json and are shared with the simulator's scenarios; the sources
// (monitor_sources.cpp, with cpp-httplib) are built into uictl alone.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace uitools {

// One record as a line: the server's clock in seconds, the connection, its
// marks (F focus, P primary), the kind and the payload decoded. The record's
// strings carry bytes as the characters U+0000 to U+00FF (docs/tap.md).
std::string monitor_line(const nlohmann::json &record);
// The record's number called name, or absent when it has none.
double number_of(const nlohmann::json &record, const char *name, double absent);

struct monitor_options {
    std::string http = "127.0.0.1:8160";  // HOST:PORT of uisim's API
    std::string tap;                      // a path to bind instead; empty: the API
    long count = -1;                      // stop after this many records; -1 no limit
    long timeout_ms = -1;                 // give up after this long on uiclient::clock; -1 no limit
};

// Prints records to standard output until the count or the time is reached.
// The exit status: 0 done, 1 on a failure (told on standard error) or too
// few records by the timeout.
int run_monitor(const monitor_options &options);

}  // namespace uitools
