// SPDX-License-Identifier: GPL-2.0-only
// The real server as a service manager and an init script see it: the
// readiness datagrams sent to NOTIFY_SOCKET, --daemon's fork once clients can
// connect with the pid in --pidfile, a start that fails with its reason, and
// the lines that say when the server starts and why it stops.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include "emu/child.h"
#include "support/harness.h"
#include "uiclient_wire.h"

namespace {

using namespace std::chrono_literals;

// The service manager's end of NOTIFY_SOCKET: a datagram socket bound at a
// path, or at an abstract name when the name begins with "@".
class NotifySocket {
public:
    explicit NotifySocket(std::string name)
        : name_(std::move(name)), fd_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        std::string path = name_;
        if (path[0] == '@')
            path[0] = '\0';
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&address), length), 0) << name_;
    }
    ~NotifySocket()
    {
        close(fd_);
        if (name_[0] == '/')
            unlink(name_.c_str());
    }
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;

    std::string env() const { return "NOTIFY_SOCKET=" + name_; }
    // The next datagram, waiting for it (real time, bounded).
    std::optional<std::string> next()
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            return std::nullopt;
        char buf[256];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, static_cast<size_t>(n)));
    }

private:
    std::string name_;
    int fd_;
};

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The first line of the server's --version, "uisvr VERSION (commit C)".
std::string version_line()
{
    char path[] = "/tmp/uisvr-version-XXXXXX";
    const int out = mkstemp(path);
    const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = emu::spawn_child({UISVR_BINARY, "--version"}, null_fd, out, out);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out);
    close(null_fd);
    std::string text = read_file(path);
    unlink(path);
    return text.substr(0, text.find('\n'));
}

std::string quoted(const std::string &text)
{
    return std::regex_replace(text, std::regex(R"([().])"), R"(\$&)");
}

// The line that says the server is serving: the version and commit of
// --version, and the socket.
std::regex start_line()
{
    return std::regex("L4 main \\(main:[0-9]+\\): " + quoted(version_line()) + " serving /tmp/uisvr\\.0\n");
}

// The real binary with its output in a file of the root, not waited for.
struct Started {
    pid_t pid = -1;
    std::string log;

    Started(emu::Terminal &term, const std::vector<std::string> &args,
            const std::vector<std::string> &env = {}, int out_fd = -1)
        : log(term.path("uisvr.log"))
    {
        std::vector<std::string> argv{UISVR_BINARY, "--root", term.root(), "--virtual-time"};
        argv.insert(argv.end(), args.begin(), args.end());
        const int out =
            out_fd >= 0 ? out_fd : open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        pid = emu::spawn_child(argv, null_fd, out, out, env);
        close(null_fd);
        if (out_fd < 0)
            close(out);
    }
    std::string output() const { return read_file(log); }
    // The wait status once it has ended (real time, bounded); -1 if it runs on.
    int wait_end()
    {
        int status = -1;
        if (!test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20s))
            return -1;
        return status;
    }
};

bool exited_with(int status, int code)
{
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

TEST(Service, ReadinessAndStopAreToldToTheServiceManager)
{
    const std::regex start = start_line();
    const std::string tag = "uisvr-notify-" + std::to_string(getpid());
    for (const std::string &name : {"/tmp/" + tag, "@" + tag}) {
        SCOPED_TRACE(name);
        emu::Terminal term;
        NotifySocket manager(name);
        Started server(term, {}, {manager.env()});

        EXPECT_EQ(manager.next(), "READY=1");
        // Ready means a client's connect succeeds now, without a retry.
        const int client = uiclient::connect_unix(term.path("tmp/uisvr.0"));
        EXPECT_GE(client, 0) << "the socket does not take clients at READY=1";
        close(client);
        EXPECT_TRUE(test::wait_until([&] { return std::regex_search(server.output(), start); }))
            << server.output();

        ASSERT_EQ(kill(server.pid, SIGTERM), 0);
        EXPECT_EQ(manager.next(), "STOPPING=1");
        EXPECT_TRUE(exited_with(server.wait_end(), 0));
    }
}

// A NOTIFY_SOCKET nobody listens on costs a line, and the server serves.
TEST(Service, NotificationThatCannotBeSentIsLoggedAndTheServerGoesOn)
{
    emu::Terminal term;
    const std::string nowhere = term.path("no-manager");
    Started server(term, {}, {"NOTIFY_SOCKET=" + nowhere});
    const std::regex failed("uisvr: L2 notify \\(service:[0-9]+\\): FAILED: READY=1 to NOTIFY_SOCKET " +
                            quoted(nowhere) + ": No such file or directory\n");
    EXPECT_TRUE(test::wait_until([&] { return std::regex_search(server.output(), failed); }))
        << server.output();
    const int client = uiclient::connect_unix(term.path("tmp/uisvr.0"));
    EXPECT_GE(client, 0);
    close(client);
    kill(server.pid, SIGTERM);
    EXPECT_TRUE(exited_with(server.wait_end(), 0));
}

// The first process of --daemon ends once the server is ready: at that
// moment the pid file names the serving child and a client connects without
// a retry. The child is in a session of its own, holds none of the starter's
// descriptors that its log does not go to, and says that it started. This
// test is the child's parent once the first process has gone, as init is.
TEST(Service, DaemonEndsItsFirstProcessOnceClientsCanConnect)
{
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::regex start = start_line();
    const struct {
        const char *name;
        bool syslog;
    } cases[] = {{"log on standard error", false}, {"--syslog", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        emu::Terminal term;
        test::LogSocket log(term.path("dev/log"));
        int output[2];
        ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
        fcntl(output[0], F_SETFL, O_NONBLOCK);
        std::vector<std::string> args{"--daemon", "--pidfile", term.path("uisvr.pid")};
        if (c.syslog)
            args.push_back("--syslog");
        Started first(term, args, {}, output[1]);
        close(output[1]);
        ASSERT_TRUE(exited_with(first.wait_end(), 0));

        const pid_t pid = std::atoi(read_file(term.path("uisvr.pid")).c_str());
        const int client = uiclient::connect_unix(term.path("tmp/uisvr.0"));
        EXPECT_GE(client, 0) << "no client can connect when the first process has ended";
        ASSERT_GT(pid, 0);
        EXPECT_NE(pid, first.pid);
        EXPECT_EQ(getsid(pid), pid);
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");

        // The start line, from the child: on the starter's output, or in the
        // system log, when the starter's output reaches its end.
        std::string text, logged;
        bool ended = false;
        EXPECT_TRUE(test::wait_until([&] {
            char buf[4096];
            ssize_t n;
            while ((n = read(output[0], buf, sizeof buf)) > 0)
                text.append(buf, static_cast<size_t>(n));
            ended = ended || n == 0;
            for (const std::string &datagram : log.take())
                logged += datagram + "\n";
            return c.syslog ? ended && std::regex_search(logged, start) : std::regex_search(text, start);
        })) << "output: "
            << text << "\nsystem log: " << logged;
        if (c.syslog) {
            EXPECT_EQ(text, "");
            EXPECT_NE(logged.find(" uisvr[" + std::to_string(pid) + "]: L4 main"), std::string::npos)
                << logged;
        }

        close(client);
        close(output[0]);
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        int status = -1;
        if (!test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
            ADD_FAILURE() << "SIGTERM did not stop the daemon";
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(exited_with(status, 0));
    }
}

// A start that fails ends the first process with a status that says so and
// the reason on its standard error, and leaves neither a process nor a pid
// file behind.
TEST(Service, DaemonThatCannotStartEndsWithItsReason)
{
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const struct {
        const char *name;
        bool directory_at_socket;  // tmp/uisvr.0 is a directory
        const char *pidfile;       // under the root
        std::vector<std::string> args;
        int status;
        const char *reason;  // a regular expression
    } cases[] = {
        {"client socket path taken by a directory",
         true,
         "uisvr.pid",
         {},
         1,
         "uisvr: cannot listen on /tmp/uisvr\\.0: no client can be served, exiting\n"},
        {"pid file that cannot be written",
         false,
         "missing/uisvr.pid",
         {},
         1,
         "uisvr: --pidfile /.*/missing/uisvr\\.pid: No such file or directory: exiting\n"},
        {"unknown socket group",
         false,
         "uisvr.pid",
         {"--socket-group", "no-such-group-of-uisvr"},
         2,
         "uisvr: --socket-group 'no-such-group-of-uisvr': no such group\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        emu::Terminal term;
        if (c.directory_at_socket)
            std::filesystem::create_directory(term.path("tmp/uisvr.0"));
        std::vector<std::string> args{"--daemon", "--pidfile", term.path(c.pidfile)};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Started first(term, args);
        EXPECT_TRUE(exited_with(first.wait_end(), c.status));
        EXPECT_TRUE(std::regex_search(first.output(), std::regex(c.reason))) << first.output();
        EXPECT_FALSE(std::filesystem::exists(term.path(c.pidfile)));
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a process was left";
    }
}

}  // namespace
