// SPDX-License-Identifier: GPL-2.0-only
// Programs started beside a scenario (the clients under test,
// client_programs.h): their output as log lines, and their stop at the end.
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

// Starts a program beside the scenario (a client under test); its output
// becomes log lines. It is stopped at the end of the scenario. Its
// uiclient::clock is the scenario's virtual clock.
bool Runner::run(const std::vector<Token> &args, std::string &error)
{
    std::vector<std::string> argv_text;
    for (const Token &word : args) {
        std::string text;
        if (!substitute_word(word.text, supervisor_.root(), dir_.string(), text, error))
            return false;
        argv_text.push_back(text);
    }
    std::unique_ptr<Program> program = start_program(supervisor_, argv_text, dir_, error);
    if (!program)
        return false;
    programs_.push_back(std::move(program));
    Program *started = programs_.back().get();
    return loop([this, started] {
               supervisor_.watch(started->fd, [this, started] {
                   read_program_output(supervisor_, *started, [this, started](const std::string &line) {
                       add_output(Source::program, started->name + ": " + line);
                   });
               });
               return true;
           })
        .has_value();
}

// A program runs until it has ended and its output has ended too: a child
// it started in the background may still hold the output and draw.
bool Runner::programs_running()
{
    bool running = false;
    for (const auto &p : programs_) {
        if (!p->exited && waitpid(p->pid, nullptr, WNOHANG) == p->pid)
            p->exited = true;
        running = running || !p->exited;
    }
    return running || loop([this] {
                          return std::any_of(programs_.begin(), programs_.end(),
                                             [](const auto &p) { return p->fd >= 0; });
                      }).value_or(true);
}

void Runner::stop_programs()
{
    for (const auto &p : programs_)
        if (!p->exited)
            emu::stop_child(p->pid, kProgramStopGrace);
    loop([this] {
        for (const auto &p : programs_)
            close_program_output(supervisor_, *p);
        return true;
    });
    programs_.clear();
}

}  // namespace uisim::scenario
