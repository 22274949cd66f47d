// SPDX-License-Identifier: GPL-2.0-only
// What the in-process benchmark programs share besides their server: their
// traces sent to /dev/null while they measure, the device calls of one
// measured step (printed as scripts/bench.sh reads them), and Google
// Benchmark's main for when no measuring mode of their own is asked for.
#pragma once

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "platform/test_hooks.h"

namespace bench {

// Standard output and standard error go to /dev/null while it lives.
struct quiet_output {
    int saved_out = dup(1);
    int saved_err = dup(2);
    quiet_output()
    {
        std::fflush(nullptr);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        close(null);
    }
    ~quiet_output()
    {
        std::fflush(nullptr);
        dup2(saved_out, 1);
        dup2(saved_err, 2);
        close(saved_out);
        close(saved_err);
    }
};

// The device-layer calls made while it lives, by kind.
struct device_call_count {
    static inline std::map<std::string, int> calls;
    device_call_count()
    {
        dev_set_trace([](const dev_trace_event *event) { ++calls[event->call]; });
    }
    ~device_call_count() { dev_set_trace(nullptr); }
};

// "device calls of one WHAT: close 2 ioctl 3 ..."
inline void print_device_calls(const char *what)
{
    std::printf("device calls of one %s:", what);
    for (const auto &[call, count] : device_call_count::calls)
        std::printf(" %s %d", call.c_str(), count);
    std::printf("\n");
}

inline int run_benchmarks(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
