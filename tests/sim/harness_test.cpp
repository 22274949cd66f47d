// SPDX-License-Identifier: GPL-2.0-only
// The shared test harness itself: output capture, the client's framing, the
// in-process fixture on the virtual clock and the real binary's process.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "support/harness.h"

namespace {

// Exercises the helpers that other tests rely on, from the smallest to the largest: captured
// descriptors, a packet client talking to a scripted socket, the server run inside the test
// process, and the server run as a child process. The client is fed broken-up packets by
// FakeServer, so its reassembly is tested without the real server. The last two tests move a
// virtual clock by hand, so thirty seconds of server time cost no waiting.
TEST(OutputCapture, KeepsWhatBothDescriptorsReceive)
{
    test::OutputCapture capture;
    std::printf("printf line\n");
    std::fputs("partial", stdout);  // still in the stdio buffer
    ASSERT_EQ(write(2, "raw error\n", 10), 10);
    std::fprintf(stderr, "stdio error %d\n", 7);
    // The unflushed "partial" must appear too, so reading the capture has to account for stdio's
    // buffer.
    EXPECT_EQ(capture.out(), "printf line\npartial");
    EXPECT_EQ(capture.err(), "raw error\nstdio error 7\n");
    std::string big(200000, 'x');  // more than a pipe holds
    std::fputs(big.c_str(), stdout);
    // Reading does not consume: the 19 earlier bytes still count, giving 200019.
    EXPECT_EQ(capture.out().size(), std::strlen("printf line\npartial") + big.size());
}

// A stand-in server socket that writes what the test gives it.
class FakeServer {
public:
    // dir_ is declared before path_ and so is constructed first; swapping the members would build
    // the path from an unconstructed directory.
    FakeServer() : path_(dir_.path + "/s")
    {
        listen_fd_ = test::listen_unix(path_, 1);
        EXPECT_GE(listen_fd_, 0) << path_;
    }
    ~FakeServer()
    {
        hang_up();
        close(listen_fd_);
    }
    const std::string &path() const { return path_; }
    // Blocks until a client has connected. The listen backlog lets connect() succeed earlier, so
    // one thread can connect first and accept afterwards.
    void accept_client() { peer_ = accept(listen_fd_, nullptr, nullptr); }
    void write_bytes(const std::string &bytes)
    {
        ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    std::string read_bytes(size_t n)
    {
        std::string bytes(n, '\0');
        // MSG_WAITALL waits for all n bytes, so asking for more than the client sends blocks until
        // it hangs up.
        EXPECT_EQ(recv(peer_, bytes.data(), n, MSG_WAITALL), static_cast<ssize_t>(n));
        return bytes;
    }
    void hang_up()
    {
        if (peer_ >= 0)
            close(peer_);
        // Marks the socket as closed, so the destructor's own hang_up() does not close the
        // descriptor number twice.
        peer_ = -1;
    }

private:
    test::TempDir dir_;
    std::string path_;
    int listen_fd_ = -1;
    int peer_ = -1;
};

TEST(Client, FramesRequestsAndParsesPacketsAcrossReads)
{
    // A request is one command character, a four-digit payload length and the payload.
    EXPECT_EQ(test::frame_request('T', "abc"), "T0003abc");
    EXPECT_EQ(test::frame_request('o', ""), "o0000");

    FakeServer server;
    test::Client client(server.path());
    ASSERT_TRUE(client.connected());
    server.accept_client();
    client.send('M', "menu");
    EXPECT_EQ(server.read_bytes(9), "M0004menu");

    server.write_bytes("K0001");
    EXPECT_TRUE(client.packets().empty()) << "a packet without its payload waits";
    // The first byte completes K's payload; the rest is a bare C header that must be kept for the
    // next read.
    server.write_bytes("1C0002");
    EXPECT_EQ(client.packets(), (std::vector<test::Packet>{{'K', "1"}}));
    server.write_bytes("12I0000K0001\xC1");
    EXPECT_EQ(client.wait_packets(3), (std::vector<test::Packet>{{'C', "12"}, {'I', ""}, {'K', "\xC1"}}));
    EXPECT_FALSE(client.closed());
    server.hang_up();
    EXPECT_TRUE(test::wait_until([&] { return client.closed(); }));

    test::Client nobody(server.path() + "-missing");
    EXPECT_FALSE(nobody.connected());
}

// The fixture runs the server's own code on the virtual clock.
class Fixture : public test::ServerFixture {};

TEST_F(Fixture, DrivesTheServerInProcessOnTheVirtualClock)
{
    ASSERT_NE(server(), nullptr);
    EXPECT_EQ(server()->focus, nullptr);
    EXPECT_EQ(term().panel().frames, 2u) << "start-up picture and the switch-on";
    auto client = connect();
    EXPECT_NE(server()->focus, nullptr);

    key(0x53);
    EXPECT_EQ(client->packets(), (std::vector<test::Packet>{{'K', "1"}}));

    // Drops the start-up requests, so that the count below covers just what the clock causes.
    term().clear_requests();
    // One millisecond short of 30000 to pin the exact moment of the request; connecting and
    // pressing the key have left the clock at 0.
    advance(29999);
    EXPECT_TRUE(term().requests("glcd").empty());
    advance(1);
    ASSERT_EQ(term().requests("glcd").size(), 1u);
    EXPECT_EQ(term().requests("glcd")[0].ints(), (std::vector<int32_t>{17, 17, 17}));
    EXPECT_EQ(app_now_ms(), 30000);

    client->close();
    // Lets the server run so that it notices the hang-up; closing the client's end alone does not
    // change focus.
    pump();
    EXPECT_EQ(server()->focus, nullptr);
    EXPECT_NE(output().err().find("id=7 state=1"), std::string::npos) << "the server's log is captured";
}

TEST(ServerProcess, KeepsTheOutputAndStopsTheServer)
{
    emu::Terminal term;
    test::ServerProcess server(term, {"--log-level", "4"});
    ASSERT_TRUE(server.alive());
    EXPECT_EQ(server.now(), 0);
    EXPECT_EQ(server.advance(250), 250);
    server.settle();
    EXPECT_NE(server.output().find("id=7 state=1"), std::string::npos) << server.output();
    int status = server.stop();
    // stop() returns a wait status, not an exit code, so it has to be decoded with the wait
    // macros.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(server.alive());
}

}  // namespace
