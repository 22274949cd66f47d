// SPDX-License-Identifier: GPL-2.0-only
// unix_listen: socket flags, mode 0660, stale sockets, files it must not
// delete, a --socket-group it cannot give; unix_unlisten: removes the socket
// file, unless another has replaced it.
#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "platform_test.h"
#include "uiclient_wire.h"

namespace {

using platform_test::init_app;
using platform_test::PlatformTest;
using platform_test::StderrCapture;
using uiclient::connect_unix;

using ListenTest = PlatformTest;

// Checks how unix_listen() claims a path and how unix_unlisten() gives it up. The calls get the
// path as the server knows it, and the tests inspect the same file below the temporary root. A
// plain close() leaves the socket file behind, which is how the tests make stale sockets;
// unix_unlisten() also removes the file, provided it is still the caller's own. The last test
// covers app_shed_connection(), which drops a waiting client.
TEST_F(ListenTest, MakesANonBlockingGroupOnlySocket)
{
    int fd = unix_listen(-1, "/tmp/uisvr.0");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    struct stat st;
    ASSERT_EQ(stat(root.at("tmp/uisvr.0").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Owner and group may read and write; others have no access.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    int client = connect_unix(root.at("tmp/uisvr.0"));
    EXPECT_GE(client, 0);
    close(client);
    close(fd);
}

TEST_F(ListenTest, ReplacesAStaleSocket)
{
    int first = unix_listen(-1, "/tmp/uisvr.0");
    ASSERT_GE(first, 0);
    close(first);
    int second = unix_listen(-1, "/tmp/uisvr.0");
    ASSERT_GE(second, 0);
    // The file alone would prove nothing, since the first socket left one too; a connection shows
    // that the second one listens.
    int client = connect_unix(root.at("tmp/uisvr.0"));
    EXPECT_GE(client, 0);
    close(client);
    close(second);
}

// A file, a directory or a symbolic link (to a file, to a stale socket, to
// nothing) at the path is neither removed nor followed.
TEST_F(ListenTest, RefusesToDeleteAnythingButASocket)
{
    root.write_file("tmp/uisvr.0", "keep me");
    std::filesystem::create_directory(root.at("tmp/dir"));
    int stale = unix_listen(-1, "/tmp/stale");
    ASSERT_GE(stale, 0);
    close(stale);
    // The targets are relative and resolve inside tmp; "nowhere" does not exist, so its link
    // dangles.
    for (const char *target : {"uisvr.0", "stale", "nowhere"})
        std::filesystem::create_symlink(target, root.at(std::string("tmp/to-") + target));
    StderrCapture capture;
    for (const char *path :
         {"/tmp/uisvr.0", "/tmp/dir", "/tmp/to-uisvr.0", "/tmp/to-stale", "/tmp/to-nowhere"}) {
        EXPECT_EQ(unix_listen(-1, path), -1) << path;
        // All five give the same error, the dangling link included, although nothing exists behind
        // it.
        EXPECT_EQ(errno, EEXIST) << path;
    }
    // The last part alone is as long as the whole `sun_path` field, so with "/tmp/" in front the
    // address cannot fit.
    EXPECT_EQ(unix_listen(-1, ("/tmp/" + std::string(sizeof(sockaddr_un::sun_path), 'x')).c_str()), -1);
    std::string log = capture.text();
    EXPECT_NE(log.find("L1 unix_listen (listen:"), std::string::npos) << log;
    EXPECT_NE(log.find("SYS ERROR: File exists"), std::string::npos) << log;
    EXPECT_NE(log.find("SYS ERROR: File name too long"), std::string::npos) << log;
    EXPECT_NE(log.find("FAILED: " + root.at("tmp/to-stale") + " is not a socket: left as it is\n"),
              std::string::npos)
        << log;
    std::ifstream kept(root.at("tmp/uisvr.0"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
    EXPECT_TRUE(std::filesystem::is_directory(root.at("tmp/dir")));
    for (const char *target : {"uisvr.0", "stale", "nowhere"})
        EXPECT_EQ(std::filesystem::read_symlink(root.at(std::string("tmp/to-") + target)), target);
    // A stale socket would be replaced at its own path; here it must survive, because the call
    // went through a link to it.
    EXPECT_TRUE(std::filesystem::is_socket(root.at("tmp/stale")));
}

// A group the server's user is not in (root's, for a user that is not root)
// makes the listen fail with a line that says so: no socket with the wrong
// group serves clients.
TEST_F(ListenTest, GroupThatCannotBeGivenFailsTheListen)
{
    const group *root_group = getgrgid(0);
    ASSERT_NE(root_group, nullptr);
    const std::string name = root_group->gr_name;
    const auto listen_as_nobody = [&] {
        app_reset();
        if (geteuid() == 0) {
            chmod(root.path.c_str(), 0711);
            chmod(root.at("tmp").c_str(), 0777);
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                _exit(2);
        }
        init_app({"--root", root.path, "--socket-group", name});
        const int fd = unix_listen(-1, "/tmp/uisvr.0");
        app_reset();
        _exit(fd < 0 && errno == EPERM ? 0 : 1);
    };
    EXPECT_EXIT(listen_as_nobody(), ::testing::ExitedWithCode(0),
                "L2 give_group \\(listen:[0-9]+\\): FAILED: " + root.at("tmp/uisvr.0") +
                    " cannot be given the group " + name + ": Operation not permitted\n");
}

TEST_F(ListenTest, UnlistenRemovesItsOwnSocketFileOnly)
{
    const std::string path = root.at("tmp/uisvr.0");
    int fd = unix_listen(-1, "/tmp/uisvr.0");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(unix_unlisten(fd), 0);
    EXPECT_FALSE(std::filesystem::exists(path));

    // A second server took the path over: the first one leaving must not take
    // the second one's socket with it.
    int first = unix_listen(-1, "/tmp/uisvr.0");
    // The first socket is still open, yet the second call succeeds and puts its own file at the
    // path.
    int second = unix_listen(-1, "/tmp/uisvr.0");
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    // Leaving the other server's file alone still counts as success, so the result is 0.
    EXPECT_EQ(unix_unlisten(first), 0);
    int client = connect_unix(path);
    EXPECT_GE(client, 0) << "the second server's socket is still there";
    close(client);
    EXPECT_EQ(unix_unlisten(second), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ListenTest, ShedConnectionDropsOnePendingClientAndKeepsTheReserve)
{
    int fd = unix_listen(-1, "/tmp/uisvr.0");
    int first = connect_unix(root.at("tmp/uisvr.0"));
    int second = connect_unix(root.at("tmp/uisvr.0"));
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    // dup() returns the lowest free number. The same number afterwards shows that shedding neither
    // leaked a descriptor nor gave one up for good.
    int probe = dup(0);  // the lowest free descriptor before and after
    close(probe);

    app_shed_connection(fd);
    char c;
    EXPECT_EQ(recv(first, &c, 1, MSG_DONTWAIT), 0);  // dropped: end of stream
    // -1 with EAGAIN means open but without data: only the client that connected first was
    // dropped, and the second is still there for the accept below.
    EXPECT_EQ(recv(second, &c, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    int after = dup(0);
    EXPECT_EQ(after, probe);
    close(after);
    int accepted = accept(fd, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    for (int f : {accepted, first, second, fd})
        close(f);
}

}  // namespace
