// SPDX-License-Identifier: GPL-2.0-only
// The simulator's web page and the HTTP API behind it, on 127.0.0.1 only:
// the frame, the device state, keys, the clock, a client console, the
// settings and a stream of Server-Sent Events. HTTP requests are served on
// a pool of threads; whatever they change is done on the supervisor's loop
// thread, which also feeds the state and the events that the handlers read.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "uisim/clock_driver.h"
#include "uisim/supervisor.h"

namespace uisim {

constexpr int kDefaultHttpPort = 8160;

struct HttpOptions {
    int port = kDefaultHttpPort;  // 0: any free port
    // When the port is taken, serve on a free one instead of failing.
    bool fall_back = false;
    // The scenario steps that start the apps of --app, for the page's recorder.
    std::vector<std::string> app_steps;
};

class HttpApi {
public:
    // Made on the loop thread before Supervisor::run(), destroyed after it
    // returns. Throws when it cannot listen.
    HttpApi(Supervisor &supervisor, ClockDriver &clock, HttpOptions options);
    ~HttpApi();
    HttpApi(const HttpApi &) = delete;
    HttpApi &operator=(const HttpApi &) = delete;

    int port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace uisim
