// SPDX-License-Identifier: GPL-2.0-only
// Programs started beside the server, the clients under test: a scenario's
// `run` steps and uisim --app. Their words with {root}, {dir}, {uidemo} and
// environment variables filled in, the virtual clock in their environment
// (UICLIENT_CLOCK), their standard output and error as lines, their stop.
// The owner keeps each Program where its address does not change: the
// supervisor's loop reads its output through a pointer.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "uisim/supervisor.h"

namespace uisim {

struct Program {
    pid_t pid = -1;       // and its process group
    bool exited = false;  // reaped: its pid is no longer ours
    int status = 0;       // its wait status once exited
    int fd = -1;          // its output and errors, non-blocking; -1 once they have ended (loop thread)
    std::string name;     // the program's file name, for its lines
    int line = 0;         // of the scenario's run step that started it; 0 for --app
    std::string partial;  // output after the last line end (loop thread)
};

// {root} is the terminal root, {dir} the folder given, {uidemo} the demo
// client built with uisim, and any other {NAME} the environment variable
// NAME; false with the reason when NAME is none of these.
bool substitute_word(const std::string &word, const std::string &root, const std::string &dir,
                     std::string &out, std::string &error);

// Starts argv (a relative program path with a '/' taken from dir) in a
// process group of its own, with /dev/null as its input, its output and
// errors into a pipe, the supervisor's virtual clock and extra_env in its
// environment. Null with the reason when it cannot, also when exec fails
// (no such file, not executable).
std::unique_ptr<Program> start_program(const Supervisor &supervisor, std::vector<std::string> argv,
                                       const std::filesystem::path &dir, std::vector<std::string> extra_env,
                                       std::string &error);

// Loop thread: passes on the whole lines that have come; at the end of the
// output the rest too, and the descriptor is unwatched and closed.
void read_program_output(Supervisor &supervisor, Program &program,
                         const std::function<void(const std::string &line)> &on_line);

// Loop thread: the output no longer read (the program may go on).
void close_program_output(Supervisor &supervisor, Program &program);

}  // namespace uisim
