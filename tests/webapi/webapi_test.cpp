// SPDX-License-Identifier: GPL-2.0-only
// The HTTP API in-process: a supervisor with the real server on a paused
// virtual clock, the API on a free port of 127.0.0.1, and cpp-httplib's
// client. The frame, the state, keys, the client console, the clock, the
// settings, the event stream, and a stop that does not wait for open streams.
#include <httplib.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "emu/frame_png.h"
#include "support/harness.h"
#include "uisim/clock_driver.h"
#include "uisim/http_api.h"
#include "uisim/supervisor.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class WebApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        uisim::SupervisorOptions options;
        options.server = UISVR_BINARY;
        options.virtual_time = true;
        supervisor = std::make_unique<uisim::Supervisor>(options);
        clock = std::make_unique<uisim::ClockDriver>(*supervisor, false);
        api = std::make_unique<uisim::HttpApi>(*supervisor, *clock, uisim::HttpOptions{0, false});
        loop = std::thread([this] { supervisor->run(); });
        http = std::make_unique<httplib::Client>("127.0.0.1", api->port());
        http->set_read_timeout(10, 0);
        // Up once the server answers on its clock and has drawn its start-up frames.
        ASSERT_EQ(post("/api/clock", {{"action", "advance"}, {"ms", 0}})->status, 200);
        ASSERT_TRUE(test::wait_until([&] { return state()["frames"].get<int>() >= 2; }));
    }

    void TearDown() override
    {
        stop();
        clock.reset();
        supervisor.reset();
    }

    void stop()
    {
        if (!loop.joinable())
            return;
        supervisor->post([this] { supervisor->quit(); });
        loop.join();
        api.reset();
    }

    httplib::Result post(const std::string &path, const json &body)
    {
        return http->Post(path.c_str(), body.dump(), "application/json");
    }
    json state() { return json::parse(http->Get("/api/state")->body); }

    std::unique_ptr<uisim::Supervisor> supervisor;
    std::unique_ptr<uisim::ClockDriver> clock;
    std::unique_ptr<uisim::HttpApi> api;
    std::unique_ptr<httplib::Client> http;
    std::thread loop;
};

// Reads the event stream on a thread until `done` says so, the stream ends
// or `patience` passes (none: the reader never gives up).
class EventReader {
public:
    EventReader(int port, std::function<bool(const std::string &all)> done,
                std::optional<std::chrono::seconds> patience = 10s)
    {
        thread_ = std::thread([this, port, done, patience] {
            httplib::Client client("127.0.0.1", port);
            client.set_read_timeout(patience.value_or(std::chrono::hours(24)));
            auto deadline = patience ? std::chrono::steady_clock::now() + *patience
                                     : std::chrono::steady_clock::time_point::max();
            client.Get("/api/events", [&](const char *data, size_t length) {
                text_.append(data, length);
                opened_.set_value_once();
                return !done(text_) && std::chrono::steady_clock::now() < deadline;
            });
            opened_.set_value_once();
        });
        opened_.future.wait_for(10s);
    }
    ~EventReader() { join(); }
    const std::string &join()
    {
        if (thread_.joinable())
            thread_.join();
        return text_;
    }

private:
    struct Once {
        std::promise<void> promise;
        std::future<void> future = promise.get_future();
        std::once_flag flag;
        void set_value_once()
        {
            std::call_once(flag, [this] { promise.set_value(); });
        }
    } opened_;
    std::string text_;
    std::thread thread_;
};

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
    EventReader events(
        api->port(), [](const std::string &all) { return all.find("\"type\":\"I\"") != std::string::npos; });
    ASSERT_EQ(post("/api/client/connect", json::object())->status, 200);
    EXPECT_EQ(state()["client"]["connected"], true);
    auto sent = post("/api/client/send", {{"command", "i"}, {"payload", "disp\n<MNumber\n<i1\n<L\n"}});
    ASSERT_EQ(sent->status, 200) << sent->body;
    // By label (tap), by code (press), and the select key tapped: press and release.
    EXPECT_EQ(post("/api/key", {{"key", "4"}, {"action", "tap"}})->body, R"({"sent":[67]})");
    EXPECT_EQ(post("/api/key", {{"code", 0x52}, {"action", "press"}})->status, 200);
    EXPECT_EQ(post("/api/key", {{"key", "select"}, {"action", "tap"}})->body, R"({"sent":[17,145]})");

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
        {"/api/key", R"({"code":300})", 400, "scan code 0..255"},
        {"/api/key", R"({"key":"x"})", 400, "no key"},
        {"/api/key", R"({"code":1,"action":"hold"})", 400, "press, release or tap"},
        {"/api/key", "not json", 400, "JSON object"},
        {"/api/client/send", R"({"command":"TT"})", 400, "one character"},
        {"/api/client/send", R"({"command":"T","payload":"\u20ac"})", 400, "above U+00FF"},
        {"/api/client/send", R"({"command":"B","bytes":[2,256]})", 400, "0..255"},
        {"/api/settings", R"({"settings":{"A":"x\"y"}})", 400, "without quotes"},
    };
    for (const Case &c : cases) {
        auto res = http->Post(c.path, c.body, "application/json");
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path << " " << c.body;
        EXPECT_NE(res->body.find(c.reason), std::string::npos)
            << c.path << " " << c.body << ": " << res->body;
    }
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
