// SPDX-License-Identifier: GPL-2.0-only
// Who can reach the server's sockets: the clients' socket and the clock
// socket are the server's user's and group's only (mode 0660), the group
// that of --socket-group when given, and the clock socket exists only with
// --virtual-time.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "support/harness.h"
#include "uiclient_wire.h"

namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

// errno of a connect to path from a child that has become uid with gid as
// its only group, 0 when it connects.
int connect_errno_as(const std::string &path, uid_t uid, gid_t gid)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(255);
        _exit(uiclient::connect_unix(path) >= 0 ? 0 : errno);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Socket {
    const char *name;
    const char *path;  // under the root
};

void PrintTo(const Socket &p, std::ostream *os) { *os << p.name; }

const auto kSockets = ::testing::Values(Socket{"Clients", "tmp/uisvr.0"}, Socket{"Clock", "run/clock"});
std::string socket_name(const ::testing::TestParamInfo<Socket> &p) { return p.param.name; }

// The directories let anyone through, so that only the socket's own mode and group decide.
void open_directories(const std::string &root)
{
    for (const char *dir : {"", "/tmp", "/run"})
        ASSERT_EQ(chmod((root + dir).c_str(), 0711), 0);
}

class SocketAccess : public test::ServerFixture, public ::testing::WithParamInterface<Socket> {};

TEST_P(SocketAccess, OnlyTheServersUserAndGroupMayConnect)
{
    const std::string path = term().path(GetParam().path);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u) << std::oct << (st.st_mode & 07777);

    if (geteuid() != 0)
        GTEST_SKIP() << "changing to another user needs root";
    open_directories(term().root());
    EXPECT_EQ(connect_errno_as(path, kNobody, kNobody), EACCES) << "another user and group";
    EXPECT_EQ(connect_errno_as(path, kNobody, st.st_gid), 0) << "another user in the server's group";
}

INSTANTIATE_TEST_SUITE_P(Sockets, SocketAccess, kSockets, socket_name);

// A group other than this process's own that it may give its files: any for
// root, else one of its supplementary groups; null when there is none.
const group *other_group()
{
    if (geteuid() == 0)
        return getgrgid(getegid() == 1 ? 2 : 1);
    gid_t groups[64];
    const int n = getgroups(64, groups);
    for (int i = 0; i < n; ++i)
        if (groups[i] != getegid())
            return getgrgid(groups[i]);
    return nullptr;
}

// As an init script running the server as root gives its socket to the
// clients' group.
class SocketGroup : public test::ServerFixture, public ::testing::WithParamInterface<Socket> {
protected:
    gid_t gid = 0;
    void SetUp() override
    {
        const group *g = other_group();
        if (!g)
            GTEST_SKIP() << "no group but this process's own to give";
        gid = g->gr_gid;
        app_options = {"--socket-group", g->gr_name};
        ServerFixture::SetUp();
    }
};

TEST_P(SocketGroup, MembersOfTheConfiguredGroupMayConnect)
{
    const std::string path = term().path(GetParam().path);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0660u) << std::oct << (st.st_mode & 07777);

    if (geteuid() != 0)
        GTEST_SKIP() << "changing to another user needs root";
    open_directories(term().root());
    EXPECT_EQ(connect_errno_as(path, kNobody, gid), 0) << "another user in the configured group";
    EXPECT_EQ(connect_errno_as(path, kNobody, kNobody), EACCES) << "another user and group";
}

INSTANTIATE_TEST_SUITE_P(Sockets, SocketGroup, kSockets, socket_name);

// The real binary on the real clock: the start-up ends with the backlight lit.
TEST(ClockSocket, ExistsOnlyWithVirtualTime)
{
    emu::TerminalOptions options;
    options.record_requests = false;
    emu::Terminal term(options);
    const std::string root = term.root();
    const std::string log = term.path("uisvr.log");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execl(UISVR_BINARY, UISVR_BINARY, "--root", root.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    const bool started = test::wait_until([&] { return term.backlight().requests > 0; }, 10s);
    struct stat st {};
    const bool clients_socket = lstat(term.path("tmp/uisvr.0").c_str(), &st) == 0;
    const bool clock_socket = lstat(term.path("run/clock").c_str(), &st) == 0;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);

    ASSERT_TRUE(started) << "uisvr did not start";
    EXPECT_TRUE(clients_socket);
    EXPECT_FALSE(clock_socket) << "run/clock made without --virtual-time";
}

}  // namespace
