// SPDX-License-Identifier: GPL-2.0-only
// uiemu-guest: the terminal image's own programs, one binary called by three
// names (scripts/vm-image.sh makes the links):
//   uisvr-respawn   the server's watcher, run by init and run again when it
//                   ends: starts the server with the package's init script
//                   and waits for it to end, which it reports with the
//                   server's exit status
//   svcctl          a stand-in for the terminal's service controller: reads
//                   /tmp/svcctl and reboots on "start reboot"
//   registry-write  stores its standard input as an entry of a registry with
//                   the server's own registry code, and tells what the
//                   device's close and each of its syncs gave the disk
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/test_hooks.h"
#include "storage/registry.h"

namespace {

using namespace std::chrono_literals;

constexpr char kPidfile[] = "/run/uisvr.pid";
constexpr char kSocket[] = "/tmp/uisvr.0";

// One line on the console: init gives its programs the console, and the
// harness keeps what it shows, also across a reboot.
void report(const char *name, const std::string &line)
{
    std::fprintf(stderr, "%s: %s\n", name, line.c_str());
}

// ---- uisvr-respawn ----

std::string how_it_ended(pid_t pid, int status)
{
    std::string text = "uisvr (pid " + std::to_string(pid) + ") ";
    if (WIFEXITED(status))
        text += "exited with status " + std::to_string(WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        text += std::string("was killed by SIG") + sigabbrev_np(WTERMSIG(status));
    struct stat st;
    return text + (stat(kSocket, &st) == 0 ? "; /tmp/uisvr.0 left behind" : "; /tmp/uisvr.0 removed");
}

pid_t server_pid()
{
    std::ifstream in(kPidfile);
    long pid = 0;
    return in >> pid && pid > 0 ? static_cast<pid_t>(pid) : -1;
}

// The server's daemon is a child of its first process, which ends under
// the init script: as a subreaper this program adopts it and sees its end.
int respawn()
{
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const auto started = std::chrono::steady_clock::now();
    const pid_t script = fork();
    if (script == 0) {
        execl("/etc/init.d/uisvr", "uisvr", "start", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(script, &status, 0);
    const pid_t server = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? server_pid() : -1;
    while (server > 0) {
        const pid_t ended = waitpid(-1, &status, 0);
        if (ended == server) {
            report("uisvr-respawn", how_it_ended(server, status));
            break;
        }
        if (ended < 0 && errno == ECHILD) {
            // Started by someone else ("already running"): watched from outside.
            while (kill(server, 0) == 0)
                std::this_thread::sleep_for(200ms);
            break;
        }
    }
    // A server that ends at once is started again only after a second, so
    // that a broken one does not keep the machine busy.
    if (std::chrono::steady_clock::now() - started < 2s)
        std::this_thread::sleep_for(1s);
    return 0;
}

// ---- svcctl ----

// Above the server's real-time priority (80): a request is taken, and on the
// console, before the server goes on, so that a power cut right after the
// request still shows it.
constexpr int kControllerPriority = 90;

int svcctl()
{
    sched_param param{};
    param.sched_priority = kControllerPriority;
    if (sched_setscheduler(0, SCHED_RR, &param) < 0)
        report("svcctl", std::string("no real-time priority: ") + std::strerror(errno));
    // Held open for writing as well, so that it never reads an end of file
    // between writers and a writer's non-blocking open always finds a reader.
    const int fifo = open("/tmp/svcctl", O_RDWR | O_CLOEXEC);
    if (fifo < 0) {
        report("svcctl", std::string("/tmp/svcctl: ") + std::strerror(errno));
        return 1;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fifo, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 1;
        const std::string request(buf, static_cast<size_t>(n));
        report("svcctl", request);
        if (request.find("start reboot") != std::string::npos) {
            execl("/sbin/reboot", "reboot", static_cast<char *>(nullptr));
            report("svcctl", std::string("reboot: ") + std::strerror(errno));
        }
    }
}

// ---- registry-write ----

std::string stat_path;  // the disk's counters in /sys, or empty
int syncs = 0;
bool hold_syncs = false;

// Write requests the disk has completed, the kernel's count.
std::string disk_writes()
{
    std::ifstream in(stat_path);
    long long reads, merged, sectors, ticks, writes;
    return in >> reads >> merged >> sectors >> ticks >> writes ? std::to_string(writes) : "-";
}

// After the device's close and after each sync: the last close of a block
// device writes back what the kernel holds of it, a sync everything.
void after_call(const dev_trace_event *event)
{
    if (std::strcmp(event->call, "close") == 0)
        std::printf("close: the disk has completed %s write requests\n", disk_writes().c_str());
    else if (std::strcmp(event->call, "sync") == 0)
        std::printf("sync %d%s: the disk has completed %s write requests\n", ++syncs,
                    hold_syncs ? " (held back)" : "", disk_writes().c_str());
}

long long withhold_syncs(const dev_trace_event *event)
{
    return std::strcmp(event->call, "sync") == 0 ? 0 : -1;
}

int registry_write(int argc, char **argv)
{
    hold_syncs = argc == 4 && std::strcmp(argv[1], "--hold-syncs") == 0;
    if (argc != 3 + hold_syncs) {
        std::fprintf(stderr, "usage: registry-write [--hold-syncs] DEVICE NAME <DATA\n");
        return 2;
    }
    const char *device = argv[1 + hold_syncs], *name = argv[2 + hold_syncs];
    const std::string data{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    struct stat st;
    if (stat(device, &st) == 0 && S_ISBLK(st.st_mode))
        stat_path = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                    std::to_string(minor(st.st_rdev)) + "/stat";
    std::printf("before: the disk has completed %s write requests\n", disk_writes().c_str());
    dev_set_trace(after_call);
    if (hold_syncs)
        dev_set_fault(withhold_syncs);
    const int stored = writeregistry(device, name, data.data(), static_cast<int>(data.size()), 0);
    if (stored < 0)
        return 1;
    std::printf("stored %d bytes as %s\n", stored, name);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *slash = std::strrchr(argv[0], '/');
    const std::string name = slash ? slash + 1 : argv[0];
    if (name == "uisvr-respawn")
        return respawn();
    if (name == "svcctl")
        return svcctl();
    if (name == "registry-write")
        return registry_write(argc, argv);
    std::fprintf(stderr, "uiemu-guest: run as uisvr-respawn, svcctl or registry-write, not %s\n",
                 name.c_str());
    return 2;
}
