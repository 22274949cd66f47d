// SPDX-License-Identifier: GPL-2.0-only
// The real server with clients that misbehave: one that sends half a request
// and stalls, one that floods requests and never reads its packets, one that
// connects and closes in a tight loop. Meanwhile another client is served:
// each of its volume commands prints "vol state=%d", so counting those lines
// proves that every one of its requests was carried out.
#include <atomic>
#include <cstdio>
#include <thread>

#include "faults_test.h"
#include "load/load_support.h"

namespace {

using namespace faults_test;
using namespace std::chrono_literals;
using load_support::open_descriptors;
using load_support::peak_rss_kib;
using load_support::rss_kib;

// "B" sub-code 3 with value -1: a frame push that draws nothing new.
const std::string volume_off = "\x03\xff";
constexpr char volume_trace[] = "vol state=-1\n";

void send_volume_commands(test::Client &client, int n)
{
    for (int i = 0; i < n; ++i)
        client.send('B', volume_off);
}

// The descriptors return to their count within a few seconds of real time.
bool descriptors_back_to(test::ServerProcess &server, int count)
{
    return test::wait_until([&] { return open_descriptors(server.pid()) == count; }, 5s);
}

TEST(ClientFaults, HalfRequestStallsOnlyItsSender)
{
    Running r;
    auto staller = r.server.connect();
    r.server.settle();
    std::string payload = page("Half and half");
    payload.resize(100, '\n');
    const std::string request = test::frame_request('T', payload);
    staller->send_raw(request.substr(0, 20));

    const uint64_t frames = r.frames();
    send_volume_commands(*r.client, 50);
    EXPECT_TRUE(wait_output(r.server, volume_trace, 50));
    r.key(SCAN_1);
    EXPECT_EQ(staller->wait_packets(1), (std::vector<test::Packet>{{'K', "1"}})) << "keys still reach it";
    EXPECT_EQ(r.frames(), frames + 50 + 1);

    staller->send_raw(request.substr(20));
    r.server.settle();
    EXPECT_EQ(r.frames(), frames + 50 + 2) << "the whole request is carried out";
    EXPECT_TRUE(r.server.alive());
}

TEST(ClientFaults, FlooderThatNeverReadsDoesNotHoldUpTheOthers)
{
    constexpr int keys = 3000;
    constexpr int volume_commands = 300;
    Running r(load_support::unrecorded_terminal());
    const int descriptors = open_descriptors(r.server.pid());
    const long rss_before = rss_kib(r.server.pid());

    auto flooder = r.server.connect();
    r.server.settle();
    flooder->send('i', page("Number") + "<i1\n<L\n");
    r.server.settle();

    // Requests without end, none of which draws; once the flooder's socket
    // is full of packets the server reads no more of them, its sends stall
    // and that ends the flood.
    std::atomic<int> flood_requests = 0;
    std::thread flood([&] {
        const std::string junk(200, 'j');
        for (int i = 0; i < 100000; ++i) {
            const std::string request =
                i % 2 ? test::frame_request('S', "DTMF") : test::frame_request('x', junk);
            if (!load_support::send_within(flooder->fd(), request, 500ms))
                return;
            ++flood_requests;
        }
    });
    std::thread other([&] { send_volume_commands(*r.client, volume_commands); });
    std::string typed;
    std::vector<uint8_t> codes;
    for (int i = 0; i < keys; ++i) {
        const bool one = (i * 7) % 3 != 0;
        codes.push_back(one ? SCAN_1 : SCAN_2);
        typed += one ? '1' : '2';
    }
    r.server.type(codes);
    other.join();
    flood.join();
    ASSERT_TRUE(r.term.wait_keys_read(20000));
    r.server.settle();
    EXPECT_TRUE(wait_output(r.server, volume_trace, volume_commands));
    const long rss_flooded = rss_kib(r.server.pid());
    std::printf("flood: %d requests sent before the server stopped reading them; server RSS %ld kB "
                "before, %ld kB with %d key packets queued\n",
                flood_requests.load(), rss_before, rss_flooded, keys);
    EXPECT_LT(rss_flooded - rss_before, load_support::rss_allowance_kib(16 * 1024)) << "kB";

    // The flooder reads at last: every key, in order, each packet whole.
    std::vector<test::Packet> got = flooder->wait_packets(keys, 20s);
    ASSERT_EQ(got.size(), static_cast<size_t>(keys));
    std::string keys_got;
    for (const test::Packet &p : got) {
        ASSERT_EQ(p.type, 'K');
        ASSERT_EQ(p.payload.size(), 1u);
        keys_got += p.payload;
    }
    EXPECT_EQ(keys_got, typed);

    flooder->close();
    EXPECT_TRUE(descriptors_back_to(r.server, descriptors));
    r.request('i', page("Mine") + "<i1\n<L\n");
    r.request('m', "42");
    r.request('G');
    EXPECT_EQ(r.client->wait_packets(1), (std::vector<test::Packet>{{'I', "42"}}));
    EXPECT_TRUE(r.server.alive());
}

TEST(ClientFaults, ConnectAndCloseInATightLoopWhileAnotherIsServed)
{
    constexpr int rounds = 3000;
    constexpr int volume_commands = 300;
    Running r(load_support::unrecorded_terminal());
    r.request('T', page("Served"));
    const int descriptors = open_descriptors(r.server.pid());
    const long rss_before = rss_kib(r.server.pid());

    const auto start = std::chrono::steady_clock::now();
    std::thread churn([&] {
        const std::string path = r.term.path("tmp/uisvr.0");
        for (int i = 0; i < rounds; ++i) {
            test::Client transient(path);
            // Now and then half a request that the close cuts off.
            if (i % 10 == 0 && transient.connected())
                transient.send_raw("T0050disp");
        }
    });
    send_volume_commands(*r.client, volume_commands);
    churn.join();
    EXPECT_TRUE(wait_output(r.server, volume_trace, volume_commands));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_TRUE(descriptors_back_to(r.server, descriptors))
        << open_descriptors(r.server.pid()) << " open, " << descriptors << " before";
    std::printf("connect/close: %d rounds in %.2f s; server RSS %ld kB before, %ld kB after, peak %ld kB\n",
                rounds, seconds, rss_before, rss_kib(r.server.pid()), peak_rss_kib(r.server.pid()));

    // The list is whole again: the served client is the focus.
    r.request('i', page("Mine") + "<i1\n<L\n");
    r.request('m', "42");
    r.request('G');
    EXPECT_EQ(r.client->wait_packets(1), (std::vector<test::Packet>{{'I', "42"}}));
    EXPECT_TRUE(r.server.alive());
}

}  // namespace
