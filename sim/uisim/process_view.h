// SPDX-License-Identifier: GPL-2.0-only
// What the kernel shows of the processes a scenario started: the members of
// their process groups, each thread's state and time on the CPU (from
// /proc), and the bytes queued in their UNIX sockets (from the sockets'
// diagnostics, NETLINK_SOCK_DIAG). It only reads and never waits; a process
// that has gone meanwhile simply shows as ended.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace uisim {

struct ThreadView {
    pid_t tid = -1;
    char state = '?';           // as /proc shows it: R running, S sleeping, D, T, Z, ...
    unsigned long long cpu_ns;  // time on the CPU so far
};

// A UNIX socket of the process with something queued.
struct SocketView {
    unsigned long inode = 0;
    bool listening = false;
    uint32_t unread = 0;  // bytes (a listener: connections) waiting for the process
    uint32_t unsent = 0;  // bytes the peer has not read yet
};

struct ProcessView {
    pid_t pid = -1;
    std::string name;                 // the file name of its program
    std::vector<ThreadView> threads;  // empty: the process has ended
    std::vector<SocketView> sockets;
};

// The processes in each of a few process groups. A pass over /proc costs
// some hundreds of microseconds, so it is made again only when a process has
// been created anywhere since the last one (the last pid in /proc/loadavg
// moved) or the groups differ; otherwise the known members that are still
// in their group are the members.
class GroupMembers {
public:
    const std::map<pid_t, std::vector<pid_t>> &of(const std::vector<pid_t> &groups);

private:
    std::map<pid_t, std::vector<pid_t>> members_;
    std::string last_pid_;
};

// Owns the diagnostics socket that the socket queues are asked on.
class SocketQueues {
public:
    SocketQueues();
    ~SocketQueues();
    SocketQueues(const SocketQueues &) = delete;
    SocketQueues &operator=(const SocketQueues &) = delete;

    // Empty when the kernel can show the queues, else why not.
    const std::string &error() const { return error_; }
    // The process's threads and its UNIX sockets that hold queued bytes.
    ProcessView view(pid_t pid);

private:
    int fd_ = -1;
    uint32_t sequence_ = 0;
    std::string error_;
    bool query(unsigned long inode, SocketView &out);
};

// The kernel function the thread sleeps in ("do_sys_poll"), or "" when the
// kernel does not tell.
std::string wait_channel(pid_t pid, pid_t tid);

}  // namespace uisim
