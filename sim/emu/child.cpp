// SPDX-License-Identifier: GPL-2.0-only
#include "emu/child.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace emu {

namespace {

// Starts processes by fork and exec and ends them with signals. Both spawn functions go through
// launch, which builds the arguments and environment before fork, and the Kind it is given decides
// how a failed exec is told: by a message on the child's standard error or by errno through a
// pipe. spawn_program reads that pipe before it returns, so its caller gets either a running
// program or an error.
enum class Kind { child, program };

// For a program, exec_error is the write end of a close-on-exec pipe: exec's
// errno goes there when exec fails, and nothing when it succeeds.
pid_t launch(const std::vector<std::string> &args, int in_fd, int out_fd, int err_fd,
             const std::vector<std::string> &extra_env, Kind kind, int exec_error)
{
    // execvpe takes pointers to writable text; argv and envp point into these copies, which must
    // not change or go until exec.
    std::vector<std::string> copy = args, env_copy = extra_env;
    std::vector<char *> argv, envp;
    for (std::string &arg : copy)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The child's environment is made before fork: after it only exec is safe.
    for (char **entry = environ; *entry; ++entry) {
        // An inherited variable gives way to an extra one of the same name: "PATH=/x" drops the
        // inherited PATH, while "PATHS=1" does not, as its fifth character is no "=".
        const std::string_view entry_text(*entry), name = entry_text.substr(0, entry_text.find('='));
        if (std::none_of(extra_env.begin(), extra_env.end(), [&](const std::string &e) {
                return e.size() > name.size() && e.compare(0, name.size(), name) == 0 &&
                       e[name.size()] == '=';
            }))
            envp.push_back(*entry);
    }
    for (std::string &entry : env_copy)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid != 0) {
        // Both sides set the group, so that it is made whichever runs first.
        if (pid > 0 && kind == Kind::program)
            setpgid(pid, pid);
        return pid;
    }
    // Set after fork because a forked child does not inherit it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (kind == Kind::program)
        setpgid(0, 0);
    // A signal mask passes through fork and exec, so signals blocked in the parent would stay
    // blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execvpe(argv[0], argv.data(), envp.data());
    if (kind == Kind::program) {
        const int error = errno;
        [[maybe_unused]] ssize_t n = write(exec_error, &error, sizeof error);
    } else {
        static constexpr char message[] = "cannot run the program\n";
        [[maybe_unused]] ssize_t n = write(2, message, sizeof message - 1);
    }
    // Unlike exit, this runs none of the parent's exit handlers and does not flush its copied
    // stdio buffers.
    _exit(127);
}

}  // namespace

pid_t spawn_child(const std::vector<std::string> &args, int in_fd, int out_fd, int err_fd,
                  const std::vector<std::string> &extra_env)
{
    return launch(args, in_fd, out_fd, err_fd, extra_env, Kind::child, -1);
}

pid_t spawn_program(const std::vector<std::string> &args, int in_fd, int out_fd, int err_fd,
                    const std::vector<std::string> &extra_env)
{
    int exec_error[2];
    if (pipe2(exec_error, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = launch(args, in_fd, out_fd, err_fd, extra_env, Kind::program, exec_error[1]);
    // Saved because the close and read below can change errno.
    const int fork_error = errno;
    // While the parent holds a write end, the read below would never see end of file.
    close(exec_error[1]);
    int error = 0;
    ssize_t got;
    while ((got = read(exec_error[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    close(exec_error[0]);
    if (pid < 0) {
        errno = fork_error;
        return -1;
    }
    if (got != static_cast<ssize_t>(sizeof error))
        return pid;
    // The child has failed to exec and ends with 127; this reaps it.
    waitpid(pid, nullptr, 0);
    errno = error;
    return -1;
}

int stop_child(pid_t pid, std::chrono::milliseconds grace)
{
    using namespace std::chrono_literals;
    kill(pid, SIGTERM);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + grace;
    // 0 means still running; an error ends the loop too, with status left at 0.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    return status;
}

}  // namespace emu
