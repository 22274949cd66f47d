// SPDX-License-Identifier: GPL-2.0-only
// uisim's choice of port: a port given and taken is an error, not a silent
// move; a bad port number is a usage error.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace {

// Exit status and output of uisim with these arguments (it exits on its own).
std::pair<int, std::string> run_uisim(const std::string &args)
{
    std::string output;
    FILE *pipe = popen((std::string(UISIM_BINARY) + " " + args + " </dev/null 2>&1").c_str(), "r");
    if (!pipe)
        return {-1, output};
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;)
        output.append(buf, n);
    int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(HttpPort, AGivenPortThatIsTakenStopsUisimWithAReason)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length), 0);
    int port = ntohs(addr.sin_port);

    auto [status, output] = run_uisim("--http-port " + std::to_string(port));
    close(fd);
    EXPECT_EQ(status, 1) << output;
    EXPECT_NE(output.find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos) << output;
}

TEST(HttpPort, ABadPortNumberIsAUsageError)
{
    for (const char *port : {"x", "70000", "-1", "80a"}) {
        auto [status, output] = run_uisim(std::string("--http-port ") + port);
        EXPECT_EQ(status, 2) << port << ": " << output;
        EXPECT_NE(output.find("--http-port takes a port number"), std::string::npos) << output;
    }
}

}  // namespace
