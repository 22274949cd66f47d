// SPDX-License-Identifier: GPL-2.0-only
// Programs started beside a scenario (the clients under test,
// client_programs.h): their start, their output as log lines, their end,
// and their stop at the end of the scenario.
#include "uisim/scenario_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "emu/child.h"
#include "emu/frame_png.h"
#include "text_escapes.h"
#include "uiclient.h"
#include "uisim/client_programs.h"
#include "uisim/keys.h"
#include "uisim/loop_call.h"
#include "uisim/panel_power.h"
#include "uisim/programs.h"
#include "uisim/settings_entry.h"

namespace uisim::scenario {

namespace {

// How a program ended, from its wait status.
std::string ending(int status)
{
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) +
               ")";
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

// Starts a program beside the scenario (a client under test), in a process
// group of its own; its output becomes log lines. It is stopped at the end of
// the scenario. Its uiclient::clock is the scenario's virtual clock, and its
// client library tells the runner when it is idle. The step holds once the
// program is idle, or has ended with status 0 (a command that has done its
// work); one that cannot be run, or ends otherwise first, fails it.
bool Runner::run(const std::vector<Token> &args, std::string &error)
{
    std::vector<std::string> argv_text;
    for (const Token &word : args) {
        std::string text;
        if (!substitute_word(word.text, supervisor_.root(), dir_.string(), text, error))
            return false;
        argv_text.push_back(text);
    }
    if (!open_idle_socket(error))
        return false;
    std::unique_ptr<Program> program = start_program(
        supervisor_, argv_text, dir_, {"UICLIENT_IDLE=" + supervisor_.root() + "/" + kIdleSocket}, error);
    if (!program)
        return false;
    program->line = step_->line;
    programs_.push_back(std::move(program));
    Program *started = programs_.back().get();
    if (!loop([this, started] {
            supervisor_.watch(started->fd, [this, started] {
                read_program_output(supervisor_, *started, [this, started](const std::string &line) {
                    add_output(Source::program, started->name + ": " + line);
                });
            });
            return true;
        }))
        return fail(error, "the simulator is stopping");
    if (!wait_idle(error))
        return false;
    if (started->exited && started->status != 0)
        return fail(error, started->name + " ended at once: " + ending(started->status));
    return true;
}

// Reaps the programs that have ended, each with a log line saying how.
void Runner::reap_programs()
{
    for (const auto &p : programs_) {
        if (p->exited || waitpid(p->pid, &p->status, WNOHANG) != p->pid)
            continue;
        p->exited = true;
        add_output(Source::uisim,
                   "uisim: " + p->name + " (pid " + std::to_string(p->pid) + ") ended: " + ending(p->status));
    }
}

// A program runs until it has ended and its output has ended too: a child
// it started in the background may still hold the output and draw.
bool Runner::programs_running()
{
    reap_programs();
    bool running = std::any_of(programs_.begin(), programs_.end(), [](const auto &p) { return !p->exited; });
    return running || loop([this] {
                          return std::any_of(programs_.begin(), programs_.end(),
                                             [](const auto &p) { return p->fd >= 0; });
                      }).value_or(true);
}

void Runner::stop_programs()
{
    for (const auto &p : programs_) {
        // The processes it started go with it.
        kill(-p->pid, SIGTERM);
        if (!p->exited)
            emu::stop_child(p->pid, kProgramStopGrace);
    }
    loop([this] {
        for (const auto &p : programs_)
            close_program_output(supervisor_, *p);
        return true;
    });
    programs_.clear();
}

}  // namespace uisim::scenario
