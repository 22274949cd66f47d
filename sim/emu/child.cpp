// SPDX-License-Identifier: GPL-2.0-only
#include "emu/child.h"

#include <algorithm>
#include <csignal>
#include <string_view>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace emu {

// Starts a program as a child process and later ends it and collects its wait status. The argument
// and environment arrays are complete before the fork, so the child only sets up its process state
// and execs. A failed exec is not reported as -1: the caller gets a pid whose exit status is 127.
pid_t spawn_child(const std::vector<std::string> &args, int in_fd, int out_fd, int err_fd,
                  const std::vector<std::string> &extra_env)
{
    std::vector<std::string> copy = args, env_copy = extra_env;
    std::vector<char *> argv, envp;
    for (std::string &arg : copy)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The child's environment is made before fork: after it only exec is safe.
    for (char **entry = environ; *entry; ++entry) {
        const std::string_view entry_text(*entry), name = entry_text.substr(0, entry_text.find('='));
        // Drops inherited variables that extra_env replaces: "PATH=/x" matches the name PATH
        // because '=' follows at index 4, while "PATHX=1" does not.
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
    if (pid != 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The signal mask survives exec, so a SIGTERM blocked in the parent would otherwise stay
    // blocked in the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execvpe(argv[0], argv.data(), envp.data());
    static constexpr char message[] = "cannot run the program\n";
    [[maybe_unused]] ssize_t n = write(2, message, sizeof message - 1);
    // Skips exit handlers and stdio buffers copied from the parent.
    _exit(127);
}

int stop_child(pid_t pid, std::chrono::milliseconds grace)
{
    using namespace std::chrono_literals;
    kill(pid, SIGTERM);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + grace;
    // 0 means still running; a reaped child or an error ends the loop.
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
