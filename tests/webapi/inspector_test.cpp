// SPDX-License-Identifier: GPL-2.0-only
// The inspector's API (see webapi_fixture.h): the protocol tap's records,
// numbered, served since a number and on the event stream; the connections
// they tell of; a masked entry shown as stars only.
#include "uiclient.h"
#include "webapi/webapi_fixture.h"

namespace {

using test::EventReader;
using test::json;
using test::WebApi;
using namespace std::chrono_literals;

class Inspector : public WebApi {
protected:
    json get(const std::string &path) { return json::parse(http->Get(path)->body); }
    // Waits until the tap has told of a record for which `match` holds.
    bool wait_record(const std::function<bool(const json &)> &match)
    {
        return test::wait_until([&] {
            for (const json &r : get("/api/tap"))
                if (match(r))
                    return true;
            return false;
        });
    }
    void send(const char *command, const std::string &payload = "")
    {
        auto sent = post("/api/client/send", {{"command", command}, {"payload", payload}});
        ASSERT_EQ(sent->status, 200) << sent->body;
    }
};

bool is_request(const json &r, const char *cmd) { return r["kind"] == "request" && r["cmd"] == cmd; }

TEST_F(Inspector, RecordsAreNumberedAndServedSinceANumberAndAsEvents)
{
    EventReader events(api->port(),
                       [](const std::string &all) { return all.find(R"("cmd":"T")") != std::string::npos; });
    ASSERT_EQ(post("/api/client/connect", json::object())->status, 200);
    send("T", "disp\n<MHello\n");
    ASSERT_TRUE(wait_record([](const json &r) { return is_request(r, "T"); }));

    json all = get("/api/tap");
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0]["kind"], "open");
    for (size_t i = 1; i < all.size(); ++i)
        EXPECT_GT(all[i]["seq"], all[i - 1]["seq"]) << all;
    const json &hello = all.back();
    EXPECT_EQ(hello["lines"], json({"disp", "<MHello", ""}));
    EXPECT_EQ(hello["raw"], "646973700a3c4d48656c6c6f0a");
    EXPECT_EQ(hello["server"], 1);

    const uint64_t last = hello["seq"];
    EXPECT_EQ(get("/api/tap?since=" + std::to_string(last)), json::array());
    EXPECT_EQ(get("/api/tap?since=" + std::to_string(last - 1)), json::array({hello}));

    const std::string &stream = events.join();
    EXPECT_NE(stream.find("event: tap\ndata: {"), std::string::npos) << stream;
    EXPECT_NE(stream.find(R"("seq":)" + std::to_string(last)), std::string::npos) << stream;

    for (const char *since : {"abc", "-1", "1x", ""}) {
        auto res = http->Get(std::string("/api/tap?since=") + since);
        EXPECT_EQ(res->status, 400) << since;
        EXPECT_NE(res->body.find("sequence number"), std::string::npos) << res->body;
    }
}

// The newest connection takes the focus and the first is primary; when the
// newest goes the focus returns, and the screens' modes follow their pages.
TEST_F(Inspector, ConnectionsShowTheirProgramFocusPrimaryModeAndQueue)
{
    ASSERT_EQ(post("/api/client/connect", json::object())->status, 200);
    send("M", "menu\n1 One\n2 Two");
    uiclient::client second;
    ASSERT_FALSE(second.connect(uiclient::socket_path(supervisor->root())));
    ASSERT_FALSE(second.send('i', "disp\n<MNumber\n<i1\n"));
    ASSERT_TRUE(wait_record([](const json &r) { return is_request(r, "i"); }));

    json conns = get("/api/connections");
    ASSERT_EQ(conns.size(), 2u) << conns;
    const struct {
        int conn;
        bool focus, primary;
        const char *mode;
    } open_rows[] = {{1, false, true, "menu"}, {2, true, false, "input"}};
    for (size_t i = 0; i < conns.size(); ++i) {
        SCOPED_TRACE(conns[i].dump());
        EXPECT_EQ(conns[i]["conn"], open_rows[i].conn);
        EXPECT_EQ(conns[i]["focus"], open_rows[i].focus);
        EXPECT_EQ(conns[i]["primary"], open_rows[i].primary);
        EXPECT_EQ(conns[i]["mode"], open_rows[i].mode);
        EXPECT_EQ(conns[i]["pid"], getpid());
        EXPECT_FALSE(conns[i]["program"].get<std::string>().empty());
        EXPECT_TRUE(conns[i]["queued"].is_number());
    }

    second.close();
    ASSERT_TRUE(test::wait_until([&] { return get("/api/connections").size() == 1; }));
    conns = get("/api/connections");
    EXPECT_EQ(conns[0]["conn"], 1);
    EXPECT_EQ(conns[0]["focus"], true);
    EXPECT_EQ(conns[0]["primary"], true);

    // A new server numbers its connections from 1 again, and its records say
    // which server sent them.
    supervisor->post([this] { supervisor->restart_server(); });
    ASSERT_TRUE(test::wait_until([&] { return get("/api/connections").empty(); }));
    ASSERT_TRUE(test::wait_until([&] { return post("/api/client/connect", json::object())->status == 200; }));
    ASSERT_TRUE(wait_record([](const json &r) { return r["kind"] == "open" && r["server"] == 2; }));
    conns = get("/api/connections");
    ASSERT_EQ(conns.size(), 1u) << conns;
    EXPECT_EQ(conns[0]["conn"], 1);
    EXPECT_EQ(conns[0]["mode"], "none");
}

// "queued" is what the server has not written to the client yet: once a
// packet has gone it is 0 again, though no request of the client's follows.
TEST_F(Inspector, TheBytesQueuedAreThoseNotWrittenYet)
{
    ASSERT_EQ(post("/api/client/connect", json::object())->status, 200);
    send("i", "disp\n<MNumber\n<i1\n");
    ASSERT_TRUE(wait_record([](const json &r) { return is_request(r, "i"); }));
    ASSERT_EQ(post("/api/key", {{"key", "5"}, {"action", "tap"}})->status, 200);
    ASSERT_TRUE(wait_record([](const json &r) { return r["kind"] == "packet" && r["queued"] == 6; }));
    EXPECT_TRUE(test::wait_until([&] { return get("/api/connections")[0]["queued"] == 0; }))
        << get("/api/connections");
    const json last = get("/api/tap").back();
    EXPECT_EQ(last["kind"], "write") << last;
    EXPECT_EQ(last["type"], "K");
}

// A PIN typed on a masked screen reaches the client whole; the records, on
// the API and on the event stream, hold stars only.
TEST_F(Inspector, AMaskedPinTypedOnTheKeypadShowsOnlyStars)
{
    EventReader events(api->port(), [](const std::string &all) {
        return all.find(R"("payload":"739","type":"I")") != std::string::npos &&
               all.find(R"("cmd":"W")") != std::string::npos;
    });
    ASSERT_EQ(post("/api/client/connect", json::object())->status, 200);
    send("p", "disp\n<MPIN\n<p1\n");
    // Keys and requests reach the server on their own paths: the keys are
    // typed once it has the screen (its record comes as it is carried out).
    ASSERT_TRUE(wait_record([](const json &r) { return is_request(r, "p"); }));
    for (const char *key : {"7", "3", "9", "select"})
        ASSERT_EQ(post("/api/key", {{"key", key}, {"action", "tap"}})->status, 200);
    ASSERT_TRUE(wait_record([](const json &r) { return r["kind"] == "packet" && r["type"] == "I"; }));
    send("T", "disp\n<Mdone\n");
    send("W");
    ASSERT_TRUE(wait_record([](const json &r) { return is_request(r, "W"); }));

    bool masked = false;
    for (const json &r : get("/api/tap")) {
        SCOPED_TRACE(r.dump());
        if (is_request(r, "p"))
            masked = true;
        if (!masked || is_request(r, "W"))
            continue;
        EXPECT_FALSE(r.contains("raw"));
        if (r["kind"] == "write")
            continue;  // a packet written: its type and length only
        const std::string text = r["text"];
        EXPECT_EQ(text, std::string(text.size(), '*'));
    }
    EXPECT_TRUE(masked);
    std::string tap_events;
    const std::string &stream = events.join();
    for (size_t at = 0; (at = stream.find("event: tap\n", at)) != std::string::npos; ++at)
        tap_events += stream.substr(at, stream.find("\n\n", at) - at);
    EXPECT_NE(tap_events.find(R"("text":"***")"), std::string::npos) << tap_events;
    EXPECT_EQ(tap_events.find("739"), std::string::npos) << tap_events;
    EXPECT_NE(stream.find(R"("payload":"739","type":"I")"), std::string::npos) << "the client's own packet";
}

}  // namespace
