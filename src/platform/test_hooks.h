// SPDX-License-Identifier: GPL-2.0-only
// Hooks into the framework for tests, benchmarks and tools: the root and the
// clock mode in force, one round of the loop, the virtual clock moved from
// the calling code, a watch's context, and an observer and a fault injector
// of the device calls. The server's own code never uses them.
#pragma once

#include "platform/app.h"

// The terminal root every fixed path is resolved under ("/" by default).
const char *app_root(void);
// Whether --virtual-time is in force.
int app_virtual_time(void);
// One round of the loop: waits up to timeout_ms (0: not at all) for a ready
// descriptor or a due timer, then runs what is ready. Returns the number of
// callbacks run.
int app_run_once(int timeout_ms);
// Virtual clock: moves the clock forward by ms, running every timer that falls
// due within the span at its own due time, in time order. Returns the clock.
long long app_advance(long long ms);
// The context of the first watch registered with callback, or null (tests).
void *app_context_of(sock_callback callback);

// An observer of every device-layer call, for tests that count block
// transfers and syncs. Null turns it off.
struct dev_trace_event {
    const char *call;  // "open", "read", "write", "seek", "ioctl", "sync", "close", "poll", "type", "size"
    int fd;
    long long position;  // file position before the call (-1 where none)
    long long count;     // bytes asked for, seek target or ioctl request
    long long result;
};
void dev_set_trace(void (*observer)(const dev_trace_event *event));

// A fault injector for tests that play the flash: it sees every write and
// sync before it happens (result unset). For a write it returns how many of
// the bytes get through (the write then reports that many, like a device that
// took only a part) or a negative value for all of them; for a sync, 0 keeps
// it from reaching the system. Null turns it off.
void dev_set_fault(long long (*fault)(const dev_trace_event *event));
