// SPDX-License-Identifier: GPL-2.0-only
// The API tests' fixture: a supervisor with the real server on a paused
// virtual clock, the API on a free port of 127.0.0.1 and cpp-httplib's
// client; and a reader of the event stream.
#pragma once

#include <httplib.h>

#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "support/harness.h"
#include "uisim/clock_driver.h"
#include "uisim/http_api.h"
#include "uisim/supervisor.h"

namespace test {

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
        uisim::HttpOptions http_options;
        http_options.port = 0;
        api = std::make_unique<uisim::HttpApi>(*supervisor, *clock, http_options);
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

}  // namespace test
