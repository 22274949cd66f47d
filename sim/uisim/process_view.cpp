// SPDX-License-Identifier: GPL-2.0-only
// /proc read with one small read per file, and one exact query per socket
// (by its inode) on the diagnostics socket: a look at a program costs a few
// dozen system calls, however many sockets the machine has.
#include "uisim/process_view.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace uisim {

namespace {

namespace fs = std::filesystem;

constexpr uint8_t kListening = 10;  // TCP_LISTEN, as the diagnostics give a listener's state

// A small file of /proc whole, or "" when it is gone.
std::string read_small(const std::string &path)
{
    char buf[1024];
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    const ssize_t got = read(fd, buf, sizeof buf);
    close(fd);
    return got > 0 ? std::string(buf, static_cast<size_t>(got)) : std::string();
}

// The fields of a stat line after "PID (NAME) ": the name may hold blanks
// and parentheses, so they start after the last ')'.
std::string stat_fields(const std::string &stat)
{
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? std::string() : stat.substr(close + 2);
}

std::vector<pid_t> numbered_entries(const std::string &dir)
{
    std::vector<pid_t> out;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return out;
    while (const dirent *e = readdir(d)) {
        char *end = nullptr;
        const long n = std::strtol(e->d_name, &end, 10);
        if (*e->d_name && !*end && n > 0)
            out.push_back(static_cast<pid_t>(n));
    }
    closedir(d);
    return out;
}

// The inodes of the sockets among the process's descriptors.
std::vector<unsigned long> socket_inodes(pid_t pid)
{
    std::vector<unsigned long> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    for (pid_t fd : numbered_entries(dir)) {
        char link[64];
        const ssize_t n = readlink((dir + std::to_string(fd)).c_str(), link, sizeof link - 1);
        if (n <= 0)
            continue;
        link[n] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(link, "socket:[%lu]", &inode) == 1 &&
            std::find(out.begin(), out.end(), inode) == out.end())
            out.push_back(inode);
    }
    return out;
}

}  // namespace

const std::map<pid_t, std::vector<pid_t>> &GroupMembers::of(const std::vector<pid_t> &groups)
{
    const std::string loadavg = read_small("/proc/loadavg");
    const std::string last_pid = loadavg.substr(std::min(loadavg.rfind(' ') + 1, loadavg.size()));
    const bool same_groups =
        members_.size() == groups.size() &&
        std::all_of(groups.begin(), groups.end(), [this](pid_t g) { return members_.count(g) != 0; });
    if (same_groups && !last_pid.empty() && last_pid == last_pid_) {
        for (auto &[group, pids] : members_)
            std::erase_if(pids, [group = group](pid_t pid) { return getpgid(pid) != group; });
        return members_;
    }
    last_pid_ = last_pid;
    members_.clear();
    for (pid_t group : groups)
        members_[group];
    // getpgid asks the kernel directly: reading each /proc/PID/stat would
    // cost some ten times as much.
    for (pid_t pid : numbered_entries("/proc"))
        if (auto it = members_.find(getpgid(pid)); it != members_.end())
            it->second.push_back(pid);
    return members_;
}

SocketQueues::SocketQueues()
{
    fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ < 0)
        error_ = std::string("the socket diagnostics: ") + std::strerror(errno);
}

SocketQueues::~SocketQueues()
{
    if (fd_ >= 0)
        close(fd_);
}

// False when the inode is not a UNIX socket (or has gone).
bool SocketQueues::query(unsigned long inode, SocketView &out)
{
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = ++sequence_;
    message.request.sdiag_family = AF_UNIX;
    message.request.udiag_states = ~0U;
    message.request.udiag_ino = static_cast<uint32_t>(inode);
    message.request.udiag_show = UDIAG_SHOW_RQLEN;
    message.request.udiag_cookie[0] = message.request.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (send(fd_, &message, sizeof message, 0) != static_cast<ssize_t>(sizeof message))
        return false;
    alignas(nlmsghdr) char reply[4096];
    // The kernel answers inside the send; a reply of another sequence is a
    // stale one and skipped.
    for (;;) {
        const ssize_t got = recv(fd_, reply, sizeof reply, MSG_DONTWAIT);
        if (got < static_cast<ssize_t>(sizeof(nlmsghdr)))
            return false;
        const auto *header = reinterpret_cast<const nlmsghdr *>(reply);
        if (header->nlmsg_seq != sequence_)
            continue;
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len > static_cast<uint32_t>(got) ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
            return false;
        const auto *diag = static_cast<const unix_diag_msg *>(NLMSG_DATA(header));
        out = {inode, diag->udiag_state == kListening, 0, 0};
        const bool stream = diag->udiag_type == SOCK_STREAM || diag->udiag_type == SOCK_SEQPACKET;
        size_t at = NLMSG_LENGTH(sizeof(unix_diag_msg));
        while (at + sizeof(nlattr) <= header->nlmsg_len) {
            const auto *attribute = reinterpret_cast<const nlattr *>(reply + at);
            if (attribute->nla_len < sizeof(nlattr) || at + attribute->nla_len > header->nlmsg_len)
                break;
            if (attribute->nla_type == UNIX_DIAG_RQLEN &&
                attribute->nla_len >= NLA_HDRLEN + sizeof(unix_diag_rqlen)) {
                unix_diag_rqlen queues;
                std::memcpy(&queues, reply + at + NLA_HDRLEN, sizeof queues);
                out.unread = queues.udiag_rqueue;
                // A listener's second figure is its backlog; a datagram
                // socket's is what its receivers hold, not its own.
                out.unsent = stream && !out.listening ? queues.udiag_wqueue : 0;
            }
            at += NLA_ALIGN(attribute->nla_len);
        }
        return true;
    }
}

ProcessView SocketQueues::view(pid_t pid)
{
    ProcessView v;
    v.pid = pid;
    const std::string dir = "/proc/" + std::to_string(pid);
    // The program's own name, which the kernel's command name may cut short.
    const std::string command = read_small(dir + "/cmdline");
    v.name = fs::path(command.substr(0, command.find('\0'))).filename().string();
    for (pid_t tid : numbered_entries(dir + "/task")) {
        const std::string task = dir + "/task/" + std::to_string(tid);
        const std::string fields = stat_fields(read_small(task + "/stat"));
        ThreadView t{tid, fields.empty() ? 'Z' : fields[0], 0};
        t.cpu_ns = std::strtoull(read_small(task + "/schedstat").c_str(), nullptr, 10);
        if (t.state != 'Z' && t.state != 'X')
            v.threads.push_back(t);
    }
    if (v.threads.empty() || fd_ < 0)
        return v;
    for (unsigned long inode : socket_inodes(pid)) {
        SocketView s;
        if (query(inode, s) && (s.unread || s.unsent))
            v.sockets.push_back(s);
    }
    return v;
}

std::string wait_channel(pid_t pid, pid_t tid)
{
    std::string name = read_small("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/wchan");
    return name == "0" ? std::string() : name;
}

}  // namespace uisim
