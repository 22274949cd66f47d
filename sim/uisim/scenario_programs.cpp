// SPDX-License-Identifier: GPL-2.0-only
// Programs started beside a scenario (the clients under test): their
// arguments with {root}, {dir}, {uidemo} and environment variables filled
// in, their start, their output as log lines, their end, and their stop at
// the end of the scenario.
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
#include "uisim/keys.h"
#include "uisim/loop_call.h"
#include "uisim/panel_power.h"
#include "uisim/programs.h"
#include "uisim/settings_entry.h"

namespace uisim::scenario {

// {root}, {dir} and {uidemo} are the simulator's; any other {NAME} is the
// environment variable NAME.
bool Runner::substitute(const std::string &word, std::string &out, std::string &error) const
{
    out.clear();
    for (size_t i = 0; i < word.size();) {
        size_t open = word.find('{', i);
        size_t close = open == std::string::npos ? open : word.find('}', open);
        if (close == std::string::npos) {
            out += word.substr(i);
            break;
        }
        out += word.substr(i, open - i);
        std::string name = word.substr(open + 1, close - open - 1);
        if (name == "root") {
            out += supervisor_.root();
        } else if (name == "dir") {
            out += dir_.string();
        } else if (name == "uidemo") {
            out += default_demo();
        } else if (const char *value = std::getenv(name.c_str())) {
            out += value;
        } else {
            error = "{" + name + "} is neither root, dir, uidemo nor a variable of the environment";
            return false;
        }
        i = close + 1;
    }
    return true;
}

void Runner::on_program_output(Program &program)
{
    char buf[4096];
    ssize_t got = read(program.fd, buf, sizeof buf);
    if (got <= 0) {
        if (!program.partial.empty())
            add_log(program.name + ": " + program.partial);
        supervisor_.unwatch(program.fd);
        close(program.fd);
        program.fd = -1;
        return;
    }
    program.partial.append(buf, static_cast<size_t>(got));
    for (size_t end; (end = program.partial.find('\n')) != std::string::npos;) {
        add_log(program.name + ": " + program.partial.substr(0, end));
        program.partial.erase(0, end + 1);
    }
}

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
        if (!substitute(word.text, text, error))
            return false;
        argv_text.push_back(text);
    }
    fs::path program = argv_text[0];
    if (program.is_relative() && argv_text[0].find('/') != std::string::npos)
        argv_text[0] = (dir_ / program).lexically_normal().string();
    if (!publish_clock(error) || !open_idle_socket(error))
        return false;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return fail(error, std::string("pipe: ") + std::strerror(errno));
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const std::string run_dir = supervisor_.root() + "/";
    pid_t pid = emu::spawn_program(
        argv_text, null_fd, out[1], out[1],
        {"UICLIENT_CLOCK=" + run_dir + kClientClockFile, "UICLIENT_IDLE=" + run_dir + kIdleSocket});
    close(out[1]);
    close(null_fd);
    if (pid < 0) {
        close(out[0]);
        return fail(error, "cannot run " + argv_text[0] + ": " + std::strerror(errno));
    }
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    programs_.push_back(std::make_unique<Program>(
        Program{pid, false, 0, out[0], fs::path(argv_text[0]).filename().string(), steps_[step_].line, {}}));
    Program *started = programs_.back().get();
    if (!loop([this, started] {
            supervisor_.watch(started->fd, [this, started] { on_program_output(*started); });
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
        add_log("uisim: " + p->name + " (pid " + std::to_string(p->pid) + ") ended: " + ending(p->status));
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
        for (const auto &p : programs_) {
            if (p->fd < 0)
                continue;
            supervisor_.unwatch(p->fd);
            close(p->fd);
            p->fd = -1;
        }
        return true;
    });
    programs_.clear();
}

}  // namespace uisim::scenario
