// SPDX-License-Identifier: GPL-2.0-only
// The server flushes the file systems after every registry write and every
// erased partition. Under the fuzzer that would be thousands of machine-wide
// sync() calls a second for nothing: the partitions are files the process
// reads back through the page cache. This definition takes the C library's
// place in the fuzz programs only.
#include <unistd.h>

extern "C" void sync(void) noexcept {}
