// SPDX-License-Identifier: MIT
// The library's reports to the simulator's scenario runner (internal). Under
// a scenario the variable UICLIENT_IDLE names the runner's datagram socket,
// and the library's blocking waits say when the program blocks ("idle") and
// when it wakes ("busy"); the runner takes the sender's pid from the
// kernel. Without the variable nothing is sent, and nothing is looked up but
// the environment, once. Callable from any thread; errno is kept.
#pragma once

namespace uiclient::idle {

// Just before a blocking wait; every request of the program's calls so far is
// on its connection by then. clock_ms: the virtual clock that the wait's
// deadline was compared with (uiclient::clock), negative when the wait has
// no deadline on that clock.
void report_idle(long long clock_ms = -1);
// The moment a blocking wait returns, before anything is read.
void report_busy();

}  // namespace uiclient::idle
