// SPDX-License-Identifier: GPL-2.0-only
// __debug_log: line format, "%m", level filtering; trace_printf and the trace stream.
#include <cerrno>

#include "platform_test.h"

namespace {

using platform_test::init_app;
using platform_test::StderrCapture;

// Each test runs init_app, then points descriptor 2 at a StderrCapture, and compares the whole
// captured text, so a missing, extra or reordered line fails. text() comes last because it
// restores descriptor 2. UI_LOG is given no module name, yet its expected line shows the value of
// log_module.
static constexpr char log_module[] = "mod";

TEST(LogTest, FormatsOneLinePerCallWithErrnoText)
{
    init_app({});
    StderrCapture capture;
    errno = ENOENT;
    __debug_log(LOG_SYS_ERROR, "fn", "mod", 12, "SYS ERROR: %m");
    EXPECT_EQ(errno, ENOENT);
    __debug_log(LOG_FAILED, "fn", "mod", 13, "%%m stays, %d%% done\n", 50);
    __debug_log(LOG_INFO, "fn", "mod", 14, "%s\n\n", "two line ends become one");
    // The next statement takes __LINE__ - 1 as the line of this call, so the two must stay on
    // adjacent lines.
    UI_LOG(LOG_CHECK_POINT, "CHECK POINT");
    int line = __LINE__ - 1;
    EXPECT_EQ(capture.text(), "uisvr: L1 fn (mod:12): SYS ERROR: No such file or directory\n"
                              "uisvr: L2 fn (mod:13): %m stays, 50% done\n"
                              "uisvr: L4 fn (mod:14): two line ends become one\n"
                              "uisvr: L3 TestBody (mod:" +
                                  std::to_string(line) + "): CHECK POINT\n");
}

TEST(LogTest, LevelsAboveTheLogLevelAreNotPrinted)
{
    init_app({"--log-level", "2"});
    StderrCapture capture;
    // Each level doubles as line number and argument; with the limit at 2, levels 3 and 4 leave
    // nothing.
    for (int level : {LOG_SYS_ERROR, LOG_FAILED, LOG_CHECK_POINT, LOG_INFO})
        __debug_log(level, "f", "m", level, "level %d", level);
    EXPECT_EQ(capture.text(), "uisvr: L1 f (m:1): level 1\nuisvr: L2 f (m:2): level 2\n");
}

TEST(LogTest, TraceLinesGoToTheirStreamsWithErrnoKept)
{
    init_app({});
    StderrCapture capture;
    errno = EIO;
    trace_printf(TRACE_ERR | TRACE_FAULT, "write oled failed: %m\n");
    EXPECT_EQ(errno, EIO);
    // Written between two trace_printf calls so that the comparison also fixes their relative
    // order.
    std::fprintf(_reent_stderr(), "via the %s stream\n", "trace");
    trace_printf(TRACE_ERR, "%s:%d: sync fb\n", "window", 7);
    EXPECT_EQ(capture.text(),
              "write oled failed: Input/output error\nvia the trace stream\nwindow:7: sync fb\n");
}

}  // namespace
