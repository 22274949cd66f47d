// SPDX-License-Identifier: GPL-2.0-only
// Waiting until the programs of a scenario are idle: every process of their
// process groups blocked waiting for an event, with nothing of its own
// unsent, and the server settled. A process whose client library reports
// (UICLIENT_IDLE) is idle while its last report says so, on the scenario's
// clock when it waits on uiclient::clock. One that never reported is idle
// when the kernel shows each of its threads asleep and not run since the
// last look. Either way its UNIX sockets hold nothing for it to read and
// nothing that the peer has not read.
//
// A look is a round: settle the server, read the kernel's view, then take
// in the reports. A program that reads a packet has said "busy" before the
// read, so a round whose view shows the packet read also has the report. A
// round that finds every program idle with no report come in since it began
// leaves nothing to happen: each idle report was sent before the round's
// settle, after every request of its program.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "uisim/scenario_runner.h"

namespace uisim::scenario {

namespace {

// What a thread is doing, in words.
std::string doing(pid_t pid, const ThreadView &t)
{
    const std::string channel = wait_channel(pid, t.tid);
    const std::string in = channel.empty() ? std::string() : " in " + channel;
    switch (t.state) {
    case 'R':
        return "running";
    case 'S':
        return "sleeping" + in;
    case 'D':
        return "in an uninterruptible wait" + in;
    case 'T':
    case 't':
        return "stopped";
    default:
        return std::string("in the state ") + t.state;
    }
}

// The thread that says most: the first one that is not asleep.
const ThreadView &telling_thread(const ProcessView &v)
{
    for (const ThreadView &t : v.threads)
        if (t.state != 'S')
            return t;
    return v.threads.front();
}

}  // namespace

std::optional<IdleDatagram> receive_idle_datagram(int fd, int flags)
{
    char text[64];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec io{text, sizeof text};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    while ((got = recvmsg(fd, &message, flags)) < 0 && errno == EINTR) {
    }
    if (got < 0)
        return std::nullopt;
    IdleDatagram datagram{-1, std::string(text, static_cast<size_t>(got))};
    const cmsghdr *c = CMSG_FIRSTHDR(&message);
    if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
        ucred sender;
        std::memcpy(&sender, CMSG_DATA(c), sizeof sender);
        datagram.sender = sender.pid;
    }
    return datagram;
}

bool Runner::open_idle_socket(std::string &error)
{
    if (idle_fd_ >= 0)
        return true;
    const std::string path = supervisor_.root() + "/" + kIdleSocket;
    sockaddr_un address;
    const int on = 1;
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    unlink(path.c_str());
    if (fd < 0 || !uiclient::unix_address(path, address) ||
        setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        const std::string why = std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return fail(error, "cannot make " + path + ": " + why);
    }
    idle_fd_ = fd;
    queues_ = std::make_unique<SocketQueues>();
    if (!queues_->error().empty())
        add_output(Source::uisim, "uisim: cannot see the programs' socket queues (" + queues_->error() +
                                      "): a packet a program has not read yet does not keep it busy");
    // Read on the loop as they come, so that the programs never wait for room.
    return loop([this] {
               supervisor_.watch(idle_fd_, [this] { read_idle_reports(); });
               return true;
           })
        .has_value();
}

void Runner::close_idle_socket()
{
    if (idle_fd_ < 0)
        return;
    loop([this] {
        supervisor_.unwatch(idle_fd_);
        return true;
    });
    close(idle_fd_);
    idle_fd_ = -1;
    unlink((supervisor_.root() + "/" + kIdleSocket).c_str());
}

// Every report queued now, on whichever thread calls: the loop's as they
// come, the steps' when they look.
void Runner::read_idle_reports()
{
    bool any = false;
    {
        std::lock_guard guard(mutex_);
        while (std::optional<IdleDatagram> datagram = receive_idle_datagram(idle_fd_, MSG_DONTWAIT)) {
            if (datagram->sender < 0)
                continue;
            const std::string_view words = datagram->text;
            auto [it, first] = reports_.try_emplace(datagram->sender);
            IdleReport &report = it->second;
            ++report_count_;
            any = true;
            if (words == "busy") {
                if (first || report.idle)
                    report.since_step = acted_step_;
                report.idle = false;
            } else if (words.rfind("idle", 0) == 0) {
                report.idle = true;
                report.clock_ms = words.size() > 5
                                      ? parse_number(std::string(words.substr(5)), 0, 1LL << 62).value_or(-1)
                                      : -1;
            }
        }
    }
    if (any)
        noticed_.notify_all();
}

// Why one process of a program is not idle; empty when it is.
std::string Runner::member_not_idle(const ProcessView &member, const std::optional<IdleReport> &report)
{
    if (member.threads.empty())
        return {};
    if (report && !report->idle) {
        const ScenarioStep &since = steps_[report->since_step];
        return "is busy since line " + std::to_string(since.line) + " (" + since.source + "), " +
               doing(member.pid, telling_thread(member));
    }
    if (report && report->clock_ms >= 0 && report->clock_ms != supervisor_.client_clock_ms())
        return "waits on its clock, which it last saw at " + std::to_string(report->clock_ms) +
               " ms (the scenario's is at " + std::to_string(supervisor_.client_clock_ms()) + " ms)";
    for (const ThreadView &t : report ? std::vector<ThreadView>() : member.threads) {
        if (t.state != 'S')
            return "is " + doing(member.pid, t);
        auto seen = cpu_seen_.find(t.tid);
        if (seen == cpu_seen_.end() || seen->second != t.cpu_ns)
            return "has run since the last look (now " + doing(member.pid, t) + ")";
    }
    for (const SocketView &s : member.sockets) {
        if (s.listening && s.unread)
            return "has " + std::to_string(s.unread) + " connections waiting to be accepted";
        if (s.unread)
            return "has " + std::to_string(s.unread) + " bytes unread on a socket";
        if (s.unsent)
            return "has sent bytes on a socket that its peer has not read";
    }
    return {};
}

// Why the program is not idle, naming it; empty when it is.
std::string Runner::not_idle(const Program &program, const std::vector<ProcessView> &members)
{
    for (const ProcessView &member : members) {
        std::optional<IdleReport> report;
        {
            std::lock_guard guard(mutex_);
            if (auto it = reports_.find(member.pid); it != reports_.end())
                report = it->second;
        }
        const std::string why = member_not_idle(member, report);
        if (why.empty())
            continue;
        std::string who = program.name + " (pid " + std::to_string(program.pid) + ", run at line " +
                          std::to_string(program.line) + ")";
        if (member.pid != program.pid)
            who += ": its process " + member.name + " (pid " + std::to_string(member.pid) + ")";
        return who + " " + why;
    }
    return {};
}

// Looks until a round finds every program idle and no report came in
// meanwhile; fails once the timeout has passed, saying what each program
// that is not idle was doing.
bool Runner::wait_idle(std::string &error)
{
    if (programs_.empty())
        return true;
    const steady::time_point deadline = steady::now() + timeout_;
    auto pause = kIdleFirstLook;
    for (;;) {
        const auto reports = [this] {
            std::lock_guard guard(mutex_);
            return report_count_;
        };
        const uint64_t before = reports();
        if (!settle(error))
            return false;
        std::vector<pid_t> groups;
        for (const auto &p : programs_)
            groups.push_back(p->pid);
        const std::map<pid_t, std::vector<pid_t>> &members = members_.of(groups);
        std::vector<std::vector<ProcessView>> views;
        for (const auto &p : programs_) {
            views.emplace_back();
            for (pid_t pid : members.at(p->pid))
                views.back().push_back(queues_->view(pid));
        }
        // A program seen ended is reaped now, so that its step knows how it ended.
        reap_programs();
        read_idle_reports();
        std::string why;
        std::map<pid_t, unsigned long long> cpu;
        for (size_t i = 0; i < programs_.size(); ++i) {
            const std::string program_why = not_idle(*programs_[i], views[i]);
            why += why.empty() || program_why.empty() ? program_why : "; " + program_why;
            for (const ProcessView &v : views[i])
                for (const ThreadView &t : v.threads)
                    cpu[t.tid] = t.cpu_ns;
        }
        cpu_seen_ = std::move(cpu);
        const uint64_t after = reports();
        if (why.empty() && after == before)
            return true;
        if (stopping)
            return fail(error, "the simulator is stopping");
        if (steady::now() >= deadline)
            return fail(error, "not idle after " + std::to_string(timeout_.count()) +
                                   " ms: " + (why.empty() ? "the programs keep reporting" : why));
        if (after != before) {
            pause = kIdleFirstLook;
            continue;
        }
        std::unique_lock lock(mutex_);
        noticed_.wait_for(lock, pause, [&] { return report_count_ != after || stopping; });
        pause = std::min(pause * 2, std::chrono::duration_cast<decltype(pause)>(kIdleLastLook));
    }
}

}  // namespace uisim::scenario
