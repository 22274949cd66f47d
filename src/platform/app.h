// SPDX-License-Identifier: GPL-2.0-only
// The application framework the server runs on: one single-threaded event
// loop with level-triggered descriptor watches, timers on the framework clock,
// packet queues, settings lookup and logging. On the terminal this is the
// system library; here it is our own stand-in with the same calls. Nothing
// outside src/platform/ may depend on how it works inside.
#pragma once

#include <cstddef>
#include <cstdio>
#include <sys/time.h>

// Watch masks and the event flags a watch callback receives.
enum : int {
    APP_READABLE = 1,
    APP_WRITABLE = 4,
    APP_HANGUP = 8,  // reported whether or not it was asked for
};

using sock_callback = void (*)(void *context, int events);
using timer_callback = void (*)(void *context);

// Parses the framework options (--root, --virtual-time, --log-level, --syslog,
// --debug, --tap, --socket-group, --daemon, --pidfile, --help, --version) and
// sets up the loop. Exits with status 2 on an unknown option or a bad value.
int app_init(int argc, char **argv, int flags, const char *name);
// Runs the loop on the calling thread, one callback at a time. Returns only
// after app_quit().
int app_run(void);

// Registering a descriptor again replaces its mask, context and callback.
int register_sock(int fd, int mask, void *context, sock_callback callback);
int unregister_sock(int fd, void *context, sock_callback callback);
// The watch of fd is served as readable on the next pass that it asks for
// reading, whether or not the kernel has anything to read: for data its
// callback has read already and kept. Registering again keeps the mark;
// unregistering drops it.
void mark_sock_readable(int fd);
// The watch of fd is served as writable right after the current callback (or
// at the start of the next pass), whatever its mask and without asking the
// kernel: for a socket just given something to write, which most likely has
// room for it. Once; unregistering drops it.
void mark_sock_writable(int fd);

// A non-blocking listening UNIX stream socket at path (a fixed path, resolved
// under the root). A stale socket file is removed first; the socket is made
// reachable by the server's user and group only (mode 0660), the group that
// of --socket-group when given. Returns the descriptor or -1.
int unix_listen(int flags, const char *path);
// Closes a socket made by unix_listen and removes its file, unless another
// file has taken its place since.
int unix_unlisten(int fd);

// SIGTERM and SIGINT make the loop call callback(context, signal), between
// other callbacks, instead of ending the process. The signals stay blocked
// until app_reset().
int app_on_termination(void *context, void (*callback)(void *context, int signal));

// The server is ready: its socket takes clients. Under --daemon the process
// forks here; the first one writes the child's pid to the --pidfile and ends
// with status 0, the child goes on, in a session of its own, with its
// standard input (and under --syslog its standard output and error too) on
// /dev/null. Without --daemon the --pidfile gets this process's pid. Then
// "READY=1" goes to the service manager's NOTIFY_SOCKET when it set one.
// Ends the process with app_exit_failure() when the pid file cannot be
// written or the fork fails.
void app_ready(void);

// Timers. A handle is never 0. start_timer(h, count): the first expiry comes
// one period after the call; count 1 expires once, a negative count repeats
// until stopped, count n > 1 expires n times one period apart, count 0 stops
// the timer. Starting a running timer starts its period anew.
int create_timer(int period_ms, void *context, timer_callback callback);
int start_timer(int handle, int count);
int stop_timer(int handle);

// A FIFO of element pointers. All-zero bytes are an empty queue; the storage
// is released by dataqueue_empty() once the queue is empty. Whoever takes an
// element out owns it.
struct dataqueue {
    void **slots;
    std::size_t capacity;
    std::size_t head;
    std::size_t count;
};
int dataqueue_add(dataqueue *q, void *element);
void *dataqueue_getnext(dataqueue *q);
int dataqueue_is_empty(const dataqueue *q);
void dataqueue_empty(dataqueue *q);

// The value of the line NAME="value" in the registry entry "syscfg" of
// /dev/syscfg, read afresh on every call; null when absent. The string is the
// framework's and is overwritten by the next lookup.
const char *getsyscfg(const char *name);

// Log levels.
enum : int { LOG_SYS_ERROR = 1, LOG_FAILED = 2, LOG_CHECK_POINT = 3, LOG_INFO = 4 };

// printf-style log line "<program>: L<level> <function> (<file>:<line>): <message>"
// to standard error, or the same without "<program>: " to the system log under
// --syslog, when level <= --log-level; "%m" stands for the text of errno as it
// was when the call was made.
void __debug_log(int level, const char *function, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 5, 6)));

// Trace lines. `where` is TRACE_OUT (standard output) or TRACE_ERR (standard
// error), with TRACE_FAULT or-ed in when the line reports a failure: under
// --syslog that makes its priority "error" instead of "debug".
enum : int { TRACE_OUT = 1, TRACE_ERR = 2, TRACE_FAULT = 4 };
// printf-style, "%m" the text of errno; errno is kept.
void trace_printf(int where, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Ends a start-up that cannot go on, with status 1. The reason (printf-style,
// one line) goes to standard error as "<program>: <reason>" whatever --syslog
// says, so that whoever started the server (an init script) sees it, and under
// --syslog to the system log too, as a failure's trace line. What the outputs
// hold is handed on first (waiting at most OUTPUT_FLUSH_WAIT_MS).
[[noreturn]] void app_exit_failure(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The trace stream as a FILE: what is written to it goes out as trace_printf(TRACE_ERR) does.
FILE *_reent_stderr(void);

// Neither log nor trace lines ever make the loop wait: what standard output,
// standard error or the log socket does not take at once is kept (64 KiB per
// output) and sent when it is writable; beyond that whole lines are dropped,
// and a line "<program>: N lines dropped: output was not read in time" goes
// out in their place (without "<program>: " in the system log). This hands
// on what is kept, waiting at most timeout_ms of real time for the
// descriptors; true when nothing is left.
bool app_flush_output(int timeout_ms);
// How long the factory reset and the exit wait for the output.
enum : int { OUTPUT_FLUSH_WAIT_MS = 1000 };

// The module name each source file logs under is its `log_module` constant.
#define UI_LOG(level, ...) __debug_log((level), __func__, log_module, __LINE__, __VA_ARGS__)

// ---- The protocol tap's channel (--debug protocol --tap PATH). ----

// Whether the tap is on.
bool app_tap_enabled(void);
// Sends one record without waiting; false when it was dropped (no reader, or
// the reader has no room for it).
bool app_tap_send(const char *record, std::size_t length);

// ---- The framework clock: CLOCK_MONOTONIC, or the virtual clock. ----

// Milliseconds since an arbitrary origin (0 at start under --virtual-time).
long long app_now_ms(void);
// The same clock as seconds and microseconds.
void app_gettime(struct timeval *tv);
// A blocking sleep. Under --virtual-time the clock jumps forward at once and
// the timers that fell due run after the current callback returns.
void app_sleep(unsigned seconds);

// ---- Loop control. Hooks for tests and tools are in platform/test_hooks.h. ----

// Makes app_run() return after the current callback.
void app_quit(void);
// When accept() fails for want of descriptors: takes one pending connection
// off the listening socket and closes it, so a level-triggered watch does not
// spin. Uses a descriptor the framework keeps in reserve for this.
void app_shed_connection(int listen_fd);
// Undoes app_init: removes the clock socket, drops the signal watch, hands on
// what the outputs hold (waiting at most OUTPUT_FLUSH_WAIT_MS), drops every
// watch and timer. At exit, and in tests between runs.
void app_reset(void);
