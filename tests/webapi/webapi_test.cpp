// SPDX-License-Identifier: GPL-2.0-only
// The HTTP API in-process (see webapi_fixture.h). The frame, the state, keys, the client console, the clock,
// the settings, the event stream, and a stop that does not wait for open streams.
#include <fstream>

#include "emu/frame_png.h"
#include "webapi/webapi_fixture.h"

namespace {

using test::EventReader;
using test::json;
using test::WebApi;
using namespace std::chrono_literals;

TEST_F(WebApi, ServesThePageTheStateAndTheFrameAsRawBytesAndPng)
{
    auto page = http->Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<canvas id=\"display\""), std::string::npos);
    EXPECT_EQ(http->Get("/app.js")->get_header_value("Content-Type"), "text/javascript; charset=utf-8");

    json s = state();
    EXPECT_TRUE(s["server"]["alive"].get<bool>()) << s;
    EXPECT_EQ(s["panel"]["power"], "bright") << s;
    EXPECT_EQ(s["panel"]["levels"], json({171, 74, 203}));
    EXPECT_EQ(s["backlight"]["state"], 1);
    EXPECT_EQ(s["clock"]["running"], false);
    EXPECT_EQ(s["reboots"], 0);

    auto raw = http->Get("/api/frame.raw");
    ASSERT_TRUE(raw);
    ASSERT_EQ(raw->body.size(), static_cast<size_t>(emu::kFrameBytes));
    emu::PanelState panel = supervisor->terminal().panel();
    EXPECT_EQ(raw->get_header_value("X-Frame-Seq"), std::to_string(panel.frames));
    EXPECT_TRUE(std::equal(panel.frame.begin(), panel.frame.end(), raw->body.begin()));

    auto png = http->Get("/api/frame.png");
    ASSERT_TRUE(png);
    EXPECT_EQ(png->get_header_value("Content-Type"), "image/png");
    test::TempDir dir;
    std::ofstream(dir.path + "/frame.png", std::ios::binary) << png->body;
    emu::Frame decoded{};
    ASSERT_TRUE(emu::read_frame_png(dir.path + "/frame.png", decoded));
    EXPECT_EQ(decoded, panel.frame);
}

TEST_F(WebApi, KeysAndTheClientConsoleReachTheServerAndThePacketsComeBackAsEvents)
{
    // Until the console's own "I" packet (the tap's records of packets come too).
    EventReader events(api->port(), [](const std::string &all) {
        return all.find("event: packet\ndata: {\"payload\":\"42\",\"type\":\"I\"}") != std::string::npos;
    });
    ASSERT_EQ(post("/api/client/connect", json::object())->status, 200);
    EXPECT_EQ(state()["client"]["connected"], true);
    auto sent = post("/api/client/send", {{"command", "i"}, {"payload", "disp\n<MNumber\n<i1\n<L\n"}});
    ASSERT_EQ(sent->status, 200) << sent->body;
    // By label (tap), by code (press), and the select key tapped: press and
    // release; each at the server's clock when it takes them.
    EXPECT_EQ(post("/api/key", {{"key", "4"}, {"action", "tap"}})->body, R"({"ms":0,"sent":[67]})");
    EXPECT_EQ(post("/api/key", {{"code", 0x52}, {"action", "press"}})->status, 200);
    ASSERT_EQ(post("/api/clock", {{"action", "advance"}, {"ms", 1500}})->status, 200);
    EXPECT_EQ(post("/api/key", {{"key", "select"}, {"action", "tap"}})->body,
              R"({"ms":1500,"sent":[17,145]})");

    const std::string &stream = events.join();
    size_t k4 = stream.find("event: packet\ndata: {\"payload\":\"4\",\"type\":\"K\"}");
    size_t k2 = stream.find("event: packet\ndata: {\"payload\":\"2\",\"type\":\"K\"}");
    size_t input = stream.find("event: packet\ndata: {\"payload\":\"42\",\"type\":\"I\"}");
    EXPECT_NE(k4, std::string::npos) << stream;
    EXPECT_LT(k4, k2) << stream;
    EXPECT_LT(k2, input) << stream;
    EXPECT_NE(stream.find("event: frame\ndata: {\"seq\":"), std::string::npos) << stream;
    EXPECT_NE(stream.find("event: log\n"), std::string::npos) << stream;

    EXPECT_EQ(post("/api/client/close", json::object())->status, 200);
    EXPECT_EQ(post("/api/client/send", {{"command", "G"}})->status, 409);
}

// The lock follows the server's lock requests as its protocol tap reports
// them, whatever the keyword's case; a word it does not take changes nothing.
TEST_F(WebApi, TheLockFollowsTheServersLockRequests)
{
    ASSERT_EQ(post("/api/client/connect", json::object())->status, 200);
    EXPECT_EQ(state()["lock"], false);
    const struct {
        const char *payload;
        bool lock;
    } steps[] = {{"LOCK", true}, {"locked", true}, {"dison", true}, {"unlock", false}, {"lock", true}};
    for (const auto &step : steps) {
        SCOPED_TRACE(step.payload);
        ASSERT_EQ(post("/api/client/send", {{"command", "o"}, {"payload", step.payload}})->status, 200);
        // A request that changes nothing is seen once the next one has been.
        ASSERT_EQ(post("/api/client/send", {{"command", "W"}})->status, 200);
        EXPECT_TRUE(test::wait_until([&] { return state()["lock"] == step.lock; })) << state();
    }
}

TEST_F(WebApi, TheClockAdvancesRunsPausesAndDimsTheDisplay)
{
    auto advanced = post("/api/clock", {{"action", "advance"}, {"ms", 30000}});
    ASSERT_EQ(advanced->status, 200);
    EXPECT_EQ(json::parse(advanced->body)["ms"], 30000);
    EXPECT_EQ(state()["panel"]["power"], "dim");

    EXPECT_EQ(json::parse(post("/api/clock", {{"action", "speed"}, {"speed", 5000}})->body)["speed"], 1000.0);
    EXPECT_EQ(json::parse(post("/api/clock", {{"action", "run"}})->body)["running"], true);
    // Running at 1000x, the display goes off within 30 s of the server's clock.
    EXPECT_TRUE(test::wait_until([&] { return state()["panel"]["power"] == "off"; }, 10s)) << state();
    json paused = json::parse(post("/api/clock", {{"action", "pause"}})->body);
    EXPECT_EQ(paused["running"], false);
    EXPECT_GE(paused["ms"].get<long long>(), 60000);
}

TEST_F(WebApi, BadRequestsAreRefusedWithAReason)
{
    struct Case {
        const char *path;
        std::string body;
        int status;
        const char *reason;
    };
    const Case cases[] = {
        {"/api/clock", R"({"action":"fly"})", 400, "run, pause, advance or speed"},
        {"/api/clock", R"({"action":"advance"})", 400, "advance needs"},
        // Beyond the clock protocol's 15 digits.
        {"/api/clock", R"({"action":"advance","ms":1000000000000000})", 400, "in 0..999999999999999"},
        {"/api/clock", R"({"action":"advance","ms":1e18})", 400, "in 0..999999999999999"},
        {"/api/clock", R"({"action":"advance","ms":9223372036854775807})", 400, "in 0..999999999999999"},
        {"/api/clock", R"({"action":"advance","ms":18446744073709551616})", 400, "in 0..999999999999999"},
        {"/api/clock", R"({"action":"advance","ms":-1})", 400, "in 0..999999999999999"},
        {"/api/key", R"({"code":300})", 400, "scan code 0..255"},
        {"/api/key", R"({"key":"x"})", 400, "no key"},
        {"/api/key", R"({"code":1,"action":"hold"})", 400, "press, release or tap"},
        {"/api/key", "not json", 400, "JSON object"},
        {"/api/client/send", R"({"command":"TT"})", 400, "one character"},
        {"/api/client/send", R"({"command":"T","payload":"\u20ac"})", 400, "above U+00FF"},
        {"/api/client/send", R"({"command":"B","bytes":[2,256]})", 400, "0..255"},
        {"/api/settings", R"({"settings":{"A":"x\"y"}})", 400, "without quotes"},
        {"/api/settings", R"({"settings":["A"]})", 400, "the body is"},
        // Malformed, or a field of the wrong type.
        {"/api/clock", R"({"action":"advance","ms":)", 400, "JSON object"},
        {"/api/clock", R"(["advance"])", 400, "JSON object"},
        {"/api/clock", R"({"action":"advance","ms":"abc"})", 400, R"(\"ms\" must be a number)"},
        {"/api/clock", R"({"action":"speed","speed":"fast"})", 400, R"(\"speed\" must be a number)"},
        {"/api/clock", R"({"action":1})", 400, R"(\"action\" must be a string)"},
        {"/api/key", R"({"code":"3"})", 400, R"(\"code\" must be a number)"},
        {"/api/key", R"({"code":3,"action":null})", 400, R"(\"action\" must be a string)"},
        {"/api/client/send", R"({"command":5})", 400, R"(\"command\" must be a string)"},
        {"/api/client/send", R"({"command":"T","payload":[1]})", 400, R"(\"payload\" must be a string)"},
    };
    for (const Case &c : cases) {
        auto res = http->Post(c.path, c.body, "application/json");
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path << " " << c.body;
        EXPECT_NE(res->body.find(c.reason), std::string::npos)
            << c.path << " " << c.body << ": " << res->body;
    }
    // The longest step is taken (the server's clock stops some 292 years on,
    // where its timers' nanoseconds would overflow).
    auto longest = post("/api/clock", {{"action", "advance"}, {"ms", 999'999'999'999'999LL}});
    EXPECT_EQ(longest->status, 200) << longest->body;
    EXPECT_GT(json::parse(longest->body)["ms"].get<long long>(), 9'000'000'000'000LL);
}

// After a reboot with the clock paused, the state's clock is the new
// server's (which starts at 0), not the time the old one had reached.
TEST_F(WebApi, TheStatesClockIsTheRunningServersAfterARestart)
{
    ASSERT_EQ(post("/api/clock", {{"action", "advance"}, {"ms", 5000}})->status, 200);
    ASSERT_EQ(state()["clock"]["ms"], 5000);
    int old_pid = state()["server"]["pid"];
    supervisor->post([this] { supervisor->restart_server(); });
    ASSERT_TRUE(test::wait_until([&] {
        json s = state();
        return s["server"]["alive"] == true && s["server"]["pid"] != old_pid;
    }));
    EXPECT_EQ(state()["clock"], json({{"ms", 0}, {"running", false}, {"speed", 1.0}}));
    auto advanced = post("/api/clock", {{"action", "advance"}, {"ms", 10}});
    EXPECT_EQ(json::parse(advanced->body)["ms"], 10) << advanced->body;
}

TEST_F(WebApi, SettingsAreReadAndChangedInTheRegistry)
{
    json got = json::parse(http->Get("/api/settings")->body);
    EXPECT_EQ(got["settings"]["SIP_LOCAL_PHONE_NUM"], "2000") << got;

    auto changed = post("/api/settings", {{"settings", {{"SIP_LOCAL_PHONE_NUM", "4711"}, {"EXTRA", "1"}}}});
    ASSERT_EQ(changed->status, 200) << changed->body;
    std::string entry = supervisor->terminal().read_registry_entry("dev/syscfg", "syscfg");
    EXPECT_NE(entry.find("SIP_LOCAL_PHONE_NUM=\"4711\""), std::string::npos) << entry;
    EXPECT_NE(entry.find("UPTIME_COUNTER=\"0\""), std::string::npos) << "the others are kept: " << entry;
    EXPECT_EQ(json::parse(http->Get("/api/settings")->body)["settings"]["EXTRA"], "1");

    // An empty value removes the setting.
    ASSERT_EQ(post("/api/settings", {{"settings", {{"EXTRA", ""}}}})->status, 200);
    EXPECT_FALSE(json::parse(http->Get("/api/settings")->body)["settings"].contains("EXTRA"));
}

// The reader never gives up: a stop that waited for its stream would never
// return (and the test would run into its time limit).
TEST_F(WebApi, StoppingDoesNotWaitForOpenEventStreams)
{
    EventReader events(
        api->port(), [](const std::string &) { return false; }, std::nullopt);
    stop();
    events.join();
}

}  // namespace
