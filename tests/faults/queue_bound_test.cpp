// SPDX-License-Identifier: GPL-2.0-only
// A focus client that never reads, driven to the output queue's bound. Key
// packets are six bytes, so the 1 MiB bound takes some 175,000 keys: far more
// than the keypad device delivers in a test's time (each key costs a frame
// transfer to wake the display). The keys go straight into the server's key
// dispatch here, in-process, the socket and the loop as in the terminal.
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "core/protocol.h"
#include "keypad/dispatch.h"
#include "load/load_support.h"
#include "support/harness.h"

namespace {

constexpr unsigned char SCAN_1 = 0x53;
constexpr int KEY_PACKET_BYTES = 6;
// Comfortably past the keys that fill the socket and then the bound.
constexpr int KEY_LIMIT = 2 * OUTQ_LIMIT_BYTES / KEY_PACKET_BYTES;

class QueueBound : public test::ServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        other = connect();
        request(*other, 'T', "disp\n<MOther\n");
        other_conn = server()->focus;
        flooder = connect();
        flooder_conn = server()->focus;
        // A text page: its keys are reported without a redraw each.
        request(*flooder, 'w', "disp\n<MFlood\n");
    }
    void TearDown() override
    {
        flooder.reset();
        other.reset();
        pump();
        ServerFixture::TearDown();
    }
    // Keys for the flooder until the server gives up on it; waiting(n)
    // runs after n keys, while its packets fill the queue. Returns the keys.
    int flood(const std::function<void(int)> &waiting)
    {
        int keys = 0;
        for (; keys < KEY_LIMIT && !flooder_conn->closing; ++keys) {
            uisvr_process_input(server(), SCAN_1);
            waiting(keys);
            if (keys % 256 == 0)
                app_run_once(0);
        }
        return keys;
    }

    std::unique_ptr<test::Client> other, flooder;
    uiconn_rec *other_conn = nullptr;
    uiconn_rec *flooder_conn = nullptr;
};

TEST_F(QueueBound, ClientThatNeverReadsIsClosedOnceItsQueuePassesOneMebibyte)
{
    const int pid = getpid();
    const long rss_before = load_support::rss_kib(pid);
    long rss_peak = rss_before;
    const int keys = flood([&](int n) {
        if (n % 256 == 0)
            rss_peak = std::max(rss_peak, load_support::rss_kib(pid));
    });
    pump();
    std::printf("queue bound: %d keys until the close; test process RSS %ld kB before, peak %ld kB\n", keys,
                rss_before, rss_peak);

    const std::string err = output().err();
    EXPECT_NE(err.find("output queue of client"), std::string::npos) << "no log line for the close";
    EXPECT_NE(err.find("closing the connection"), std::string::npos);
    EXPECT_GT(keys, OUTQ_LIMIT_BYTES / KEY_PACKET_BYTES) << "closed before the bound";
    EXPECT_TRUE(flooder->closed());
    ASSERT_EQ(server()->focus, other_conn) << "the older client has the screen again";
    // Each queued key costs a small heap block and its queue slot, several
    // times the six bytes the bound counts, but never without limit.
    EXPECT_LT(rss_peak - rss_before, load_support::rss_allowance_kib(64 * 1024)) << "kB";

    uisvr_process_input(server(), SCAN_1);
    pump();
    EXPECT_EQ(other->wait_packets(1), (std::vector<test::Packet>{{'K', "1"}}));
}

// Requests the flooder sent while its packets queued are still in its socket
// when the server decides to close it. Each volume command pushes a frame and
// prints "vol state=-1".
TEST_F(QueueBound, RequestsWaitingBehindTheBoundAreNotCarriedOut)
{
    constexpr int waiting = 50;
    flood([&](int n) {
        if (n == 1000)
            for (int i = 0; i < waiting; ++i)
                flooder->send('B', "\x03\xff");
    });
    int rounds = 0;
    for (; server()->focus == flooder_conn && rounds < 1000; ++rounds)
        app_run_once(0);
    pump();
    const std::string err = output().err();
    const size_t closed_at = err.find("closing the connection");
    ASSERT_NE(closed_at, std::string::npos);
    int carried_out = 0;
    for (size_t at = err.find("vol state=-1", closed_at); at != std::string::npos;
         at = err.find("vol state=-1", at + 1))
        ++carried_out;
    EXPECT_EQ(carried_out, 0)
        << "FAULT: a connection being closed at the output queue bound still carried out " << carried_out
        << " of the " << waiting
        << " requests waiting in its socket, one per loop round, and kept the focus for " << rounds
        << " rounds, its keys dropped";
    EXPECT_EQ(server()->focus, other_conn);
}

}  // namespace
