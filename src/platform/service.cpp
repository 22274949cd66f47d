// SPDX-License-Identifier: GPL-2.0-only
// What the server tells whoever started it. Under --daemon it forks once it is
// ready, so that an init script's start returns when clients can connect, or
// with the failure and its status; --pidfile names the serving process. A
// service manager that set NOTIFY_SOCKET (a socket path, or "@name" for an
// abstract one) gets the datagrams "READY=1" and "STOPPING=1", written here by
// hand: the terminal carries no library for them.
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/app.h"
#include "platform/framework.h"

namespace {

using platform::config;

constexpr char log_module[] = "service";

[[noreturn]] void pidfile_failed() { app_exit_failure("--pidfile %s: %m: exiting", config.pidfile.c_str()); }

// Opened before any fork, so that a path that cannot be written fails the
// start while the first process is still there to say so.
int open_pidfile()
{
    if (config.pidfile.empty())
        return -1;
    const int fd = open(config.pidfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        pidfile_failed();
    return fd;
}

// Writes and closes the pid file; true without one.
bool write_pid(int fd, pid_t pid)
{
    if (fd < 0)
        return true;
    const std::string text = std::to_string(pid) + "\n";
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int error = errno;
    const bool closed = close(fd) == 0;
    if (!written)
        errno = error;
    return written && closed;
}

// No terminal or pipe of the starter stays open in the server: a reader of
// it (a shell's command substitution, an ssh session) would wait for its end
// as long as the server runs. Without --syslog the lines go on to the
// standard output and error the server was given.
void detach_standard_streams()
{
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
        UI_LOG(LOG_SYS_ERROR, "SYS ERROR: %m");
        return;
    }
    dup2(null_fd, STDIN_FILENO);
    if (config.syslog) {
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
    }
    close(null_fd);
    platform::output_follow();
}

// The child's exit status when it ended before it was detached; 1 when that
// cannot be told.
[[noreturn]] void child_failed(pid_t child)
{
    int status = 0;
    _exit(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status)
              ? WEXITSTATUS(status)
              : 1);
}

// Returns in the child only. The first process ends once the child has left
// the starter's session and streams and its pid is in the pid file, which
// whoever started it may read as soon as it has ended.
void daemonize(int pidfile)
{
    int detached[2];
    if (pipe2(detached, O_CLOEXEC) != 0)
        app_exit_failure("pipe: %m: exiting");
    const pid_t child = fork();
    if (child < 0)
        app_exit_failure("fork: %m: exiting");
    if (child > 0) {
        close(detached[1]);
        char byte;
        ssize_t got;
        while ((got = read(detached[0], &byte, 1)) < 0 && errno == EINTR) {
        }
        if (got != 1)
            child_failed(child);
        if (write_pid(pidfile, child))
            _exit(0);
        const int error = errno;
        kill(child, SIGTERM);
        errno = error;
        pidfile_failed();
    }
    close(detached[0]);
    if (pidfile >= 0)
        close(pidfile);
    // Out of the starter's session: its terminal's hang-up is not ours.
    setsid();
    detach_standard_streams();
    platform::signals_after_fork();
    const char ready = 1;
    [[maybe_unused]] ssize_t sent = write(detached[1], &ready, 1);
    close(detached[1]);
}

// One datagram, without waiting: a service manager that does not take it at
// once costs a log line, never the loop.
void notify(const char *state)
{
    const char *socket_name = getenv("NOTIFY_SOCKET");
    if (!socket_name || !*socket_name)
        return;
    std::string path = socket_name;
    if (path[0] == '@')
        path[0] = '\0';
    const size_t length = std::strlen(state);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    bool sent = false;
    if (fd >= 0 && platform::unix_address(path, &address)) {
        // An abstract name's length is part of it: no terminating zero.
        const auto address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
        sent = sendto(fd, state, length, MSG_DONTWAIT | MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr *>(&address),
                      address_length) == static_cast<ssize_t>(length);
    }
    if (!sent)
        UI_LOG(LOG_FAILED, "FAILED: %s to NOTIFY_SOCKET %s: %m", state, socket_name);
    if (fd >= 0)
        close(fd);
}

}  // namespace

void app_ready(void)
{
    const int pidfile = open_pidfile();
    if (config.daemon)
        daemonize(pidfile);
    else if (!write_pid(pidfile, getpid()))
        pidfile_failed();
    notify("READY=1");
}

void platform::service_stopping() { notify("STOPPING=1"); }
