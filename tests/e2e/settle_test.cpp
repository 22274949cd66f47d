// SPDX-License-Identifier: GPL-2.0-only
// The clock's barrier "settle": the server carries out what every client
// sent before it and writes what that queued, and a client that never reads
// cannot hold the reply.
#include <string>

#include "support/harness.h"

namespace {

// Each request is served in a turn of the server's loop of its own; the
// packets fit the client's socket (a few dozen small packets do: each takes
// far more of the socket's buffer than its bytes).
constexpr int kSubmissions = 40;

// Requests that each queue one "I" packet: the entry replaced, then submitted.
std::string submissions(int count, const std::string &entry)
{
    std::string bytes = test::frame_request('i', "disp\n<MNumber\n<i1\n");
    for (int i = 0; i < count; ++i)
        bytes += test::frame_request('m', entry + std::to_string(i)) + test::frame_request('G', "");
    return bytes;
}

TEST(Settle, AnswersOnceEveryRequestSentBeforeItIsCarriedOutAndWritten)
{
    emu::Terminal term;
    test::ServerProcess server(term);
    auto client = server.connect();
    server.settle();
    client->send_raw(submissions(kSubmissions, ""));
    EXPECT_EQ(server.settle(), 0);
    // Already in the client's socket: nothing is waited for.
    std::vector<test::Packet> packets = client->packets();
    ASSERT_EQ(packets.size(), static_cast<size_t>(kSubmissions));
    EXPECT_EQ(packets.front(), (test::Packet{'I', "0"}));
    EXPECT_EQ(packets.back(), (test::Packet{'I', std::to_string(kSubmissions - 1)}));
}

TEST(Settle, AClientThatNeverReadsDoesNotHoldTheReply)
{
    emu::Terminal term;
    test::ServerProcess server(term);
    auto idle = server.connect();
    server.settle();
    // More packets than its socket takes: the server stops reading from it
    // until it reads, and the barrier does not wait for that.
    idle->send_raw(submissions(kSubmissions * 5, "x"));
    server.settle();
    EXPECT_TRUE(server.alive());
    EXPECT_FALSE(idle->closed());
    // The others are served as before, the barrier included.
    auto reader = server.connect();
    reader->send_raw(submissions(kSubmissions, ""));
    server.settle();
    EXPECT_EQ(reader->packets().size(), static_cast<size_t>(kSubmissions));
}

}  // namespace
