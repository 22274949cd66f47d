// SPDX-License-Identifier: GPL-2.0-only
// The text of log and trace lines; output.cpp sends it.
// __debug_log: one line per call,
//   L<level> <function> (<file>:<line>): <message>
// e.g. "L1 uiconn_callback (uisvr:123): SYS ERROR: Connection reset by peer",
// which output.cpp prefixes with "<program>: " on standard error (the system
// log's records name the program already).
// <file> is the module name the caller logs under. Levels above --log-level
// are not printed. The message ends with exactly one line end.
// trace_printf: the text as the format gives it.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "platform/app.h"
#include "platform/framework.h"

namespace {

// The format with each "%m" replaced by the error text; "%%" is left alone.
std::string expand_errno(const char *format, int error)
{
    std::string out;
    for (const char *p = format; *p; ++p) {
        if (p[0] == '%' && p[1] == 'm') {
            for (const char *e = std::strerror(error); *e; ++e)
                out.append(*e == '%' ? "%%" : std::string(1, *e));
            ++p;
        } else if (p[0] == '%' && p[1] == '%') {
            out.append("%%");
            ++p;
        } else {
            out.push_back(*p);
        }
    }
    return out;
}

// A "%m" left in the format is the text of error. Most lines fit the first
// buffer; a longer one is formatted again at its length.
std::string vformat(const char *format, va_list args, int error)
{
    char first[512];
    va_list again;
    va_copy(again, args);
    errno = error;
    const int length = std::vsnprintf(first, sizeof first, format, args);
    std::string out;
    if (length < 0) {
        out = format;
    } else if (static_cast<size_t>(length) < sizeof first) {
        out.assign(first, static_cast<size_t>(length));
    } else {
        out.resize(static_cast<size_t>(length) + 1);
        errno = error;
        std::vsnprintf(out.data(), out.size(), format, again);
        out.pop_back();
    }
    va_end(again);
    return out;
}

// _reent_stderr()'s stream: line-buffered, each line one trace.
ssize_t trace_stream_write(void *, const char *data, size_t size)
{
    platform::output_trace(TRACE_ERR, std::string(data, size));
    return static_cast<ssize_t>(size);
}

}  // namespace

void __debug_log(int level, const char *function, const char *file, int line, const char *format, ...)
{
    int error = errno;
    if (level > platform::config.log_level || !format)
        return;
    va_list args;
    va_start(args, format);
    std::string message = vformat(expand_errno(format, error).c_str(), args, error);
    va_end(args);
    while (!message.empty() && message.back() == '\n')
        message.pop_back();

    std::string text = "L" + std::to_string(level) + " " + (function ? function : "?") + " (" +
                       (file ? file : "?") + ":" + std::to_string(line) + "): " + message + "\n";
    platform::output_log(level, std::move(text));
    errno = error;
}

void trace_printf(int where, const char *format, ...)
{
    int error = errno;
    if (!format)
        return;
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args, error);
    va_end(args);
    platform::output_trace(where, std::move(text));
    errno = error;
}

void app_exit_failure(const char *format, ...)
{
    const int error = errno;
    va_list args;
    va_start(args, format);
    std::string reason = vformat(expand_errno(format, error).c_str(), args, error);
    va_end(args);
    if (!reason.ends_with('\n'))
        reason.push_back('\n');
    platform::output_stderr(reason);
    if (platform::config.syslog)
        platform::output_trace(TRACE_ERR | TRACE_FAULT, std::move(reason));
    app_flush_output(OUTPUT_FLUSH_WAIT_MS);
    std::exit(1);
}

FILE *_reent_stderr(void)
{
    static FILE *stream = [] {
        FILE *f = fopencookie(nullptr, "w", {nullptr, trace_stream_write, nullptr, nullptr});
        if (f)
            setvbuf(f, nullptr, _IOLBF, 0);
        return f ? f : stderr;
    }();
    return stream;
}
