// SPDX-License-Identifier: GPL-2.0-only
// The real uisvr binary under an emulated terminal, with its output in a log
// file of the root and its clock driven over run/clock.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "emu/child.h"
#include "keypad/dispatch.h"
#include "support/harness.h"
#include "uiclient_wire.h"

namespace test {
namespace {

using namespace std::chrono_literals;

// Starts the server as a child process and waits until both its main and its clock socket accept
// connections. From then on the virtual clock is driven by text lines over the one clock
// connection, a request line answered by a reply line, and the time in the reply is handed back.
// The child's pid is kept only while it is unreaped: whichever of alive() and stop() finds it
// ended sets the pid to -1 and keeps the wait status for later callers.
constexpr auto kStartTimeout = 30s;
constexpr auto kStopGrace = 2s;
constexpr auto kWrappedStopGrace = 30s;
constexpr int kClockTimeoutMs = 10000;

}  // namespace

ServerProcess::ServerProcess(emu::Terminal &terminal, std::vector<std::string> extra_args, int output_fd)
    : terminal_(terminal), log_path_(terminal.path("uisvr.log"))
{
    // UISVR_TEST_WRAPPER runs the server under another program, e.g. valgrind.
    std::vector<std::string> args;
    // The value is split at white space with no quoting, so "valgrind -q" becomes two arguments
    // ahead of the server's own.
    if (const char *wrapper = getenv("UISVR_TEST_WRAPPER")) {
        std::istringstream words(wrapper);
        for (std::string word; words >> word;)
            args.push_back(word);
    }
    args.insert(args.end(), {UISVR_BINARY, "--root", terminal.root(), "--virtual-time"});
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // A descriptor passed in is duplicated, so that closing `log` below leaves the caller's own
    // open. The log file is not written in that case, and output() reads only the log file.
    int log = output_fd >= 0 ? fcntl(output_fd, F_DUPFD_CLOEXEC, 0)
                             : open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log < 0 || null_fd < 0) {
        ADD_FAILURE() << "cannot open " << log_path_ << " or /dev/null: " << std::strerror(errno);
        for (int fd : {log, null_fd})
            if (fd >= 0)
                close(fd);
        return;
    }
    // Empties the stdio buffers before the fork, so that the child does not inherit pending text
    // and write it a second time.
    fflush(nullptr);
    pid_ = emu::spawn_child(args, null_fd, log, log);
    close(log);
    close(null_fd);
    if (pid_ < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return;
    }

    // The server is up once both of its sockets take connections.
    bool up = wait_until(
        [&] {
            // A server that has already exited ends the wait at once instead of after 30 s;
            // clock_fd_ is still -1 then, which the check below reports.
            if (!alive())
                return true;
            int probe = uiclient::connect_unix(terminal_.path("tmp/uisvr.0"));
            if (probe < 0)
                return false;
            close(probe);
            clock_fd_ = uiclient::connect_unix(terminal_.path("run/clock"));
            return clock_fd_ >= 0;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kStartTimeout));
    if (!up || clock_fd_ < 0)
        ADD_FAILURE() << "uisvr did not come up in " << terminal_.root() << " (wait status " << status_
                      << "); its output:\n"
                      << output();
}

ServerProcess::~ServerProcess()
{
    if (pid_ > 0)
        stop();
}

bool ServerProcess::alive()
{
    if (pid_ <= 0)
        return false;
    // Zero means still running. Otherwise the child has been reaped here, and its pid must be
    // forgotten because the system may give the number to another process.
    if (waitpid(pid_, &status_, WNOHANG) == 0)
        return true;
    pid_ = -1;
    return false;
}

std::string ServerProcess::clock_line(const std::string &line)
{
    if (clock_fd_ < 0) {
        ADD_FAILURE() << "no clock connection";
        return {};
    }
    // Key bytes written before the clock line are handled before it.
    EXPECT_TRUE(terminal_.wait_keys_read()) << "the server does not read dev/kbd";
    std::string request = line + "\n";
    // MSG_NOSIGNAL turns a vanished server into a failed send, where SIGPIPE would end the whole
    // test process.
    if (send(clock_fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        ADD_FAILURE() << "clock: send: " << std::strerror(errno);
        return {};
    }
    std::string reply;
    // A stream may split the reply, "now 15" and then "00\n", so pieces are joined until a newline
    // comes. The timeout applies to each wait, not to the whole reply.
    while (reply.find('\n') == std::string::npos) {
        pollfd p{clock_fd_, POLLIN, 0};
        if (poll(&p, 1, kClockTimeoutMs) <= 0) {
            ADD_FAILURE() << "clock: no reply to \"" << line << "\"";
            return {};
        }
        char buf[256];
        ssize_t n = read(clock_fd_, buf, sizeof buf);
        if (n <= 0) {
            ADD_FAILURE() << "clock: connection ended";
            return {};
        }
        reply.append(buf, static_cast<size_t>(n));
    }
    return reply.substr(0, reply.find('\n'));
}

long long ServerProcess::advance(long long ms)
{
    return now_from(clock_line("advance " + std::to_string(ms)));
}

long long ServerProcess::now() { return now_from(clock_line("now")); }

long long ServerProcess::now_from(const std::string &reply)
{
    // "now 1500" gives 1500. The empty string of a failed clock_line() does not match, so it adds
    // a second failure and gives -1.
    long long t = -1;
    if (std::sscanf(reply.c_str(), "now %lld", &t) != 1)
        ADD_FAILURE() << "clock: unexpected reply \"" << reply << "\"";
    return t;
}

long long ServerProcess::settle() { return now_from(clock_line("settle")); }

void ServerProcess::type(const std::vector<uint8_t> &codes)
{
    constexpr size_t run = KEYPAD_FLOOD_BYTES / 4;
    for (size_t i = 0; i < codes.size(); ++i) {
        terminal_.key(codes[i]);
        if ((i + 1) % run == 0 || i + 1 == codes.size())
            settle();
    }
}

std::unique_ptr<Client> ServerProcess::connect()
{
    auto client = std::make_unique<Client>(terminal_.path("tmp/uisvr.0"));
    EXPECT_TRUE(client->connected()) << "cannot connect to " << terminal_.path("tmp/uisvr.0");
    return client;
}

std::string ServerProcess::output()
{
    std::ifstream in(log_path_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int ServerProcess::stop()
{
    if (clock_fd_ >= 0)
        close(clock_fd_);
    clock_fd_ = -1;
    // A second call, or one after alive() has seen the exit, returns the status kept from then.
    if (pid_ <= 0)
        return status_;
    // A wrapper such as valgrind needs time for its report at the end.
    int status = emu::stop_child(pid_, getenv("UISVR_TEST_WRAPPER") ? kWrappedStopGrace : kStopGrace);
    pid_ = -1;
    status_ = status;
    return status;
}

}  // namespace test
