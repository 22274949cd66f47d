// SPDX-License-Identifier: GPL-2.0-only
// Calls into the supervisor from another thread (an HTTP handler, the
// scenario runner): the work runs on the supervisor's loop thread and the
// caller waits for its result, for a bounded time.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "uisim/supervisor.h"

namespace uisim {

// The result of fn() run on the loop thread, or nothing when the loop did not
// run it within the timeout or `abandon` was set meanwhile (the loop is
// stopping and will not run it). What fn throws is thrown here.
template <class Fn>
auto on_loop(Supervisor &supervisor, Fn fn, const std::atomic<bool> *abandon = nullptr,
             std::chrono::milliseconds timeout = std::chrono::seconds(30)) -> std::optional<decltype(fn())>
{
    using Result = decltype(fn());
    auto promise = std::make_shared<std::promise<Result>>();
    std::future<Result> result = promise->get_future();
    supervisor.post([promise, fn = std::move(fn)]() mutable {
        try {
            promise->set_value(fn());
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if ((abandon && abandon->load()) || std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
    }
    try {
        return result.get();
    } catch (const std::future_error &) {  // dropped unrun with the supervisor
        return std::nullopt;
    }
}

}  // namespace uisim
