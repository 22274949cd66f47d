// SPDX-License-Identifier: GPL-2.0-only
// Starting and stopping the programs that run beside an emulated terminal:
// the server, the demo client, a scenario's programs.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace emu {

// Runs argv[0] (searched on PATH when it has no slash) with the given
// standard descriptors, a clear signal mask and this process's environment
// with the NAME=VALUE entries of extra_env added. The child is sent SIGTERM
// when its parent dies, so that none outlives it. Returns its pid, or -1.
pid_t spawn_child(const std::vector<std::string> &argv, int in_fd, int out_fd, int err_fd,
                  const std::vector<std::string> &extra_env = {});

// The same for a program under test: it leads a process group of its own,
// so that the processes it starts can be told from others', and a program
// that cannot be run (no such file, not executable) is -1 with exec's errno
// rather than a child that ends at once.
pid_t spawn_program(const std::vector<std::string> &argv, int in_fd, int out_fd, int err_fd,
                    const std::vector<std::string> &extra_env);

// SIGTERM, then SIGKILL when it has not ended within grace; reaps it.
// Returns the wait status.
int stop_child(pid_t pid, std::chrono::milliseconds grace);

}  // namespace emu
