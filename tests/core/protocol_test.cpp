// SPDX-License-Identifier: GPL-2.0-only
// The wire protocol: framing, gathering requests, the output queue.
#include <cstring>
#include <regex>
#include <sys/socket.h>

#include "core/protocol.h"
#include "support/harness.h"

namespace {

using test::Packet;
using test::ServerFixture;

TEST(FillPacket, FramesTypeLengthAndPayload)
{
    struct Case {
        int type;
        std::string payload;
        int length;
        std::string head;
    } cases[] = {
        {'K', "R", 6, "K0001R"},
        {'I', "", 5, "I0000"},
        {'C', "12", 7, "C000212"},
        {0x100 | 'K', "x", 6, "K0001x"},  // only the low 8 bits of the type count
        {'I', std::string(4089, 'a'), 4094, "I4089aaa"},
    };
    for (const Case &c : cases) {
        char *packet = nullptr;
        ASSERT_EQ(fill_packet(c.type, c.payload.c_str(), &packet), c.length) << c.head;
        EXPECT_EQ(std::string(packet, c.head.size()), c.head);
        EXPECT_EQ(packet[c.length], '\0');
        free(packet);
    }
    char *packet = nullptr;
    EXPECT_EQ(fill_packet('I', std::string(4090, 'a').c_str(), &packet), -1);
    EXPECT_EQ(packet, nullptr);
}

class Protocol : public ServerFixture {
protected:
    // One round of the loop: one readable or writable event per connection.
    int round() { return app_run_once(0); }
    uiconn_rec *focus() { return server()->focus; }
    std::string text_of(uiconn_rec *c) { return c->text ? c->text.get() : "(none)"; }
};

TEST_F(Protocol, EmptyTextPageRequest)
{
    auto c = connect();
    request(*c, 'T');
    EXPECT_EQ(focus()->mode, MODE_TEXT);
    EXPECT_EQ(text_of(focus()), "");
}

TEST_F(Protocol, LengthDigitsReadLikeAtoi)
{
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"T0003abc", "abc"},
        {"T+003abc", "abc"},
        {"T 003abc", "abc"},
        {"T0x03", ""},  // conversion stops at the 'x': an empty page
    };
    for (const Case &k : cases) {
        auto c = connect();
        c->send_raw(k.bytes);
        pump();
        EXPECT_EQ(text_of(focus()), k.text) << k.bytes;
    }
}

TEST_F(Protocol, NegativeLengthClosesTheConnection)
{
    auto c = connect();
    c->send_raw("T-001x");
    pump();
    EXPECT_TRUE(c->closed());
    EXPECT_EQ(focus(), nullptr);
    EXPECT_NE(output().err().find("request length -1 is negative"), std::string::npos);
}

TEST_F(Protocol, TwoRequestsInOneWriteRunOnePerEvent)
{
    auto c = connect();
    c->send_raw(test::frame_request('T', "one") + test::frame_request('w', "two"));
    round();
    EXPECT_EQ(focus()->mode, MODE_TEXT);
    EXPECT_EQ(text_of(focus()), "one");
    round();
    EXPECT_EQ(focus()->mode, MODE_FULL_TEXT);
    EXPECT_EQ(text_of(focus()), "two");
}

// Requests that arrive together are read together and still carried out one
// per pass, in order, with nothing more arriving: short ones, the largest one
// (longer than one read takes), a request whose rest comes later, a negative
// length after a good request.
TEST_F(Protocol, RequestsReadTogetherRunOnePerPassInOrder)
{
    const std::string big(9999, 'b');
    struct Case {
        const char *what;
        std::string sent;                // in one write
        std::string later;               // sent after the rounds of `texts`
        std::vector<std::string> texts;  // the page after each round; "closed": the connection is gone
    } cases[] = {
        {"short and largest",
         test::frame_request('T', "1") + test::frame_request('T', "2") + test::frame_request('T', big) +
             test::frame_request('T', "3"),
         "",
         {"1", "2", big, "3", "3"}},
        {"rest later", test::frame_request('T', "1") + "T0003a", "bc", {"1", "1", "abc"}},
        {"negative after a good one", test::frame_request('T', "1") + "T-001", "", {"1", "closed"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto client = connect();
        uiconn_rec *r = focus();
        client->send_raw(c.sent);
        for (size_t i = 0; i < c.texts.size(); ++i) {
            SCOPED_TRACE("round " + std::to_string(i));
            if (i + 1 == c.texts.size() && !c.later.empty())
                client->send_raw(c.later);
            round();
            if (c.texts[i] == "closed") {
                EXPECT_EQ(focus(), nullptr);
                EXPECT_NE(output().err().find("request length -1 is negative"), std::string::npos);
                continue;
            }
            EXPECT_EQ(text_of(r), c.texts[i]);
            EXPECT_EQ(r->text_size, c.texts[i].size() + 128);
        }
        if (focus())
            uiconn_close(focus());
    }
}

// A request read while packets wait for room in the client's socket is
// carried out once they have all gone, with nothing more arriving.
TEST_F(Protocol, RequestReadWhilePacketsWaitRunsAfterThem)
{
    auto c = connect();
    uiconn_rec *r = focus();
    int small = 4096;
    setsockopt(r->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    c->send_raw(test::frame_request('T', "one") + test::frame_request('w', "two"));
    round();
    const std::string payload(4000, 'p');
    for (int i = 0; i < 20; ++i)
        uiconn_send_packet(r, PACKET_INPUT, payload.c_str());

    size_t got = 0;
    for (int spins = 0; (r->out_element || !dataqueue_is_empty(&r->outq)) && spins < 10000; ++spins) {
        EXPECT_EQ(r->mode, MODE_TEXT) << "after " << got << " packets";
        round();
        got += c->packets().size();
    }
    round();
    EXPECT_EQ(got + c->packets().size(), 20u);
    EXPECT_EQ(r->mode, MODE_FULL_TEXT);
    EXPECT_EQ(text_of(r), "two");
}

// A packet queued behind nothing is on the client's socket as soon as the
// request that queued it has been carried out, and the connection goes on
// reading: the next request runs on the next pass.
TEST_F(Protocol, PacketGoesOutRightAfterTheRequestThatQueuedIt)
{
    auto c = connect();
    uiconn_rec *r = focus();
    request(*c, 'i', "disp\n<MNumber\n<i2\n");
    request(*c, 'L', "2");
    c->send_raw(test::frame_request('G', "") + test::frame_request('T', "next"));
    round();
    EXPECT_EQ(c->packets(), (std::vector<Packet>{{'I', "2\n"}}));
    round();
    EXPECT_EQ(r->mode, MODE_TEXT);
    EXPECT_EQ(text_of(r), "next");
}

TEST_F(Protocol, RequestSplitIntoSingleBytesRunsOnceWhole)
{
    auto c = connect();
    std::string bytes = test::frame_request('T', "disp\n<MHi\n");
    for (size_t i = 0; i + 1 < bytes.size(); ++i) {
        c->send_raw(bytes.substr(i, 1));
        pump();
        ASSERT_EQ(focus()->mode, MODE_NONE) << "after byte " << i;
    }
    c->send_raw(bytes.substr(bytes.size() - 1));
    pump();
    EXPECT_EQ(focus()->mode, MODE_TEXT);
    EXPECT_EQ(text_of(focus()), "disp\n<MHi\n");
}

TEST_F(Protocol, HalfRequestDoesNotStallOtherClients)
{
    auto a = connect();
    uiconn_rec *ra = focus();
    a->send_raw("T0010abc");
    pump();

    auto b = connect();
    request(*b, 'T', "page of b");
    EXPECT_EQ(text_of(focus()), "page of b");
    EXPECT_EQ(ra->mode, MODE_NONE);

    a->send_raw("defghij");
    pump();
    EXPECT_EQ(text_of(ra), "abcdefghij");
}

// The first of packets queued together goes out at once, the others one per
// writable event; requests wait while they do, and reading resumes as soon
// as the last has gone.
TEST_F(Protocol, QueuedPacketsGoOutInOrderOnePerEventThenReadingResumes)
{
    auto c = connect();
    uiconn_rec *r = focus();
    uiconn_send_packet(r, PACKET_KEY, "1");
    uiconn_send_packet(r, PACKET_INPUT, "23");
    uiconn_send_packet(r, PACKET_CHOICE, "4");
    c->send(static_cast<char>('T'), "waits");

    round();  // the first at once, the second at the writable event
    EXPECT_EQ(c->wait_packets(2), (std::vector<Packet>{{'K', "1"}, {'I', "23"}}));
    EXPECT_EQ(r->mode, MODE_NONE) << "requests wait while packets are written";
    round();
    EXPECT_EQ(c->wait_packets(1), (std::vector<Packet>{{'C', "4"}}));
    EXPECT_EQ(r->mode, MODE_NONE);
    round();  // the queue is empty: reading again
    EXPECT_EQ(r->mode, MODE_TEXT);
}

TEST_F(Protocol, PacketsArriveWholeInOrder)
{
    auto c = connect();
    uiconn_rec *r = focus();
    uiconn_send_packet(r, PACKET_KEY, "R");
    uiconn_send_packet(r, PACKET_INPUT, "");
    pump();
    EXPECT_EQ(c->wait_packets(2), (std::vector<Packet>{{'K', "R"}, {'I', ""}}));
}

TEST_F(Protocol, ShortWritesUnderAFullSocketBufferArriveWhole)
{
    auto c = connect();
    uiconn_rec *r = focus();
    int small = 4096;
    setsockopt(r->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

    std::vector<Packet> sent;
    for (int i = 0; i < 40; ++i) {
        std::string payload(4000 + i, static_cast<char>('a' + i % 26));
        sent.push_back({'I', payload});
        uiconn_send_packet(r, PACKET_INPUT, payload.c_str());
    }
    std::vector<Packet> got;
    for (int spins = 0; got.size() < sent.size() && spins < 10000; ++spins) {
        pump();
        for (Packet &p : c->packets())
            got.push_back(p);
    }
    EXPECT_EQ(got, sent);
}

TEST_F(Protocol, HangupWithDataRunsEveryRequestSentThenCloses)
{
    auto a = connect();
    uiconn_rec *ra = focus();
    auto b = connect();
    uiconn_rec *rb = focus();
    uint64_t frames = term().panel().frames;
    b->send_raw(test::frame_request('T', "disp\n<MFirst\n") + test::frame_request('w', "disp\n<MLast\n"));
    b->close();
    round();
    EXPECT_EQ(rb->mode, MODE_TEXT);
    round();
    EXPECT_EQ(rb->mode, MODE_FULL_TEXT);
    pump();
    EXPECT_EQ(focus(), ra);
    // A frame for each page of b, one for the redraw of a after the close.
    EXPECT_EQ(term().panel().frames, frames + 3);
}

// Read and write errors are logged by the callback (command byte, packet
// write) or by the request reader (length digits, payload), each under its
// own name; the hang-up that comes with them closes the connection.
TEST_F(Protocol, SocketErrorsAreLoggedWhereTheyHappen)
{
    struct Case {
        const char *what;
        bool written;      // the packet went out, unread: the client's close resets our side
        std::string sent;  // what the client sends before it goes
        const char *function;
        const char *error;
    } cases[] = {
        {"command byte", true, "", "uiconn_callback", "Connection reset by peer"},
        {"length digits", true, "T", "uiconn_process_cmd", "Connection reset by peer"},
        {"payload", true, "T0005ab", "uiconn_process_cmd", "Connection reset by peer"},
        {"packet write", false, "", "uiconn_callback", "Broken pipe"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        auto c = connect();
        uiconn_send_packet(focus(), PACKET_KEY, "k");
        if (k.written) {
            pump();
            c->send_raw(k.sent);
            pump();
        }
        size_t logged = output().err().size();
        c->close();
        pump();
        EXPECT_EQ(focus(), nullptr);
        std::string err = output().err().substr(logged);
        std::string pattern = std::string("uisvr: L1 ") + k.function + " \\(uisvr:[0-9]+\\): SYS ERROR: ";
        std::regex line(pattern + k.error + "\n");
        EXPECT_TRUE(std::regex_search(err, line)) << err;
    }
}

TEST_F(Protocol, ClosingWithQueuedPacketsFreesThem)
{
    auto a = connect();
    for (int i = 0; i < 5; ++i)
        uiconn_send_packet(focus(), PACKET_KEY, "k");
    a->close();
    pump();
    EXPECT_EQ(focus(), nullptr);  // the sanitizer build checks nothing leaked
}

TEST_F(Protocol, ClientGoneWhileWritingDoesNotKillTheServer)
{
    auto keep = connect();
    auto a = connect();
    uiconn_rec *ra = focus();
    for (int i = 0; i < 100; ++i)
        uiconn_send_packet(ra, PACKET_INPUT, std::string(4000, 'x').c_str());
    pump();  // fills the socket buffer
    a->close();
    pump();
    EXPECT_EQ(focus(), server()->primary);
    EXPECT_NE(focus(), ra);
}

TEST_F(Protocol, ClientThatNeverReadsIsClosedAtTheQueueBound)
{
    auto keep = connect();
    auto a = connect();
    uiconn_rec *ra = focus();
    std::string payload(PACKET_MAX_PAYLOAD, 'x');
    int queued = 0;
    while (uiconn_send_packet(ra, PACKET_INPUT, payload.c_str()) == 0)
        ++queued;
    EXPECT_EQ(queued, OUTQ_LIMIT_BYTES / (PACKET_MAX_PAYLOAD + 5));
    pump();
    EXPECT_NE(focus(), ra);
    EXPECT_NE(output().err().find("output queue of client"), std::string::npos);
}

}  // namespace
