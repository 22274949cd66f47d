// SPDX-License-Identifier: GPL-2.0-only
// The inspector's store on its own: the ring's bound, what it refuses, and the
// connections' marks as the records of opens and closes leave them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "uisim/tap_log.h"

namespace {

using nlohmann::json;

std::string record(const char *kind, int conn, bool focus, bool primary, json more = json::object())
{
    json r = {{"t", 0}, {"kind", kind}, {"conn", conn}, {"focus", focus}, {"primary", primary}};
    r.update(more);
    return r.dump();
}

TEST(TapLog, KeepsTheNewestRecordsNumberedAndRefusesWhatIsNoRecord)
{
    uisim::TapLog log;
    log.server_started();
    for (const char *bad :
         {"", "not json", "[1]", R"({"kind":"open"})", R"({"conn":1})", R"({"kind":1,"conn":1})"})
        EXPECT_FALSE(log.add(bad)) << bad;
    const size_t extra = 10;
    for (size_t i = 0; i < uisim::kTapRecordsKept + extra; ++i)
        ASSERT_TRUE(log.add(record("request", 1, true, true, {{"cmd", "W"}})));
    const json kept = log.since(0);
    ASSERT_EQ(kept.size(), uisim::kTapRecordsKept);
    EXPECT_EQ(kept.front()["seq"], extra + 1);
    EXPECT_EQ(kept.back()["seq"], uisim::kTapRecordsKept + extra);
    EXPECT_EQ(kept.back()["server"], 1);
    EXPECT_EQ(log.since(uisim::kTapRecordsKept + extra - 2).size(), 2u);
}

// Records tell of their own connection only; the others' marks follow from
// the server's rules: the newest is the focus, and a closed primary leaves
// none until the next open.
TEST(TapLog, ConnectionsFollowOpensClosesAndPageRequests)
{
    uisim::TapLog log;
    log.server_started();
    struct Step {
        std::string datagram;
        json connections;  // conn, focus, primary, mode of each open one
    } steps[] = {
        {record("open", 1, true, true, {{"pid", 10}, {"program", "uidemo"}}), {{1, true, true, "none"}}},
        {record("request", 1, true, true, {{"cmd", "M"}, {"mode", "none"}}), {{1, true, true, "menu"}}},
        {record("open", 2, true, false, {{"pid", 11}, {"program", "uictl"}}),
         {{1, false, true, "menu"}, {2, true, false, "none"}}},
        {record("request", 2, true, false, {{"cmd", "p"}, {"mode", "none"}}),
         {{1, false, true, "menu"}, {2, true, false, "masked"}}},
        {record("close", 2, true, false), {{1, true, true, "menu"}}},
        {record("open", 3, true, false), {{1, false, true, "menu"}, {3, true, false, "none"}}},
        {record("close", 1, false, true), {{3, true, false, "none"}}},
        {record("open", 4, true, true), {{3, false, false, "none"}, {4, true, true, "none"}}},
        {record("close", 9, false, false), {{3, false, false, "none"}, {4, true, true, "none"}}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.datagram);
        ASSERT_TRUE(log.add(step.datagram));
        json seen = json::array();
        for (const json &c : log.connections())
            seen.push_back({c["conn"], c["focus"], c["primary"], c["mode"]});
        EXPECT_EQ(seen, step.connections);
    }
    EXPECT_EQ(log.connections()[1]["program"], "");
    EXPECT_EQ(log.connections()[1]["pid"], -1);
    log.server_started();
    EXPECT_EQ(log.connections(), json::array());
    EXPECT_EQ((*log.add(record("open", 1, true, true)))["server"], 2);
}

}  // namespace
