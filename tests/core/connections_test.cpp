// SPDX-License-Identifier: GPL-2.0-only
// The connection list: focus, primary, closing, start-up failures.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/protocol.h"
#include "support/harness.h"

namespace {

using test::ServerFixture;

// Tests here change the list by connecting and closing clients, then run pump() so that the server
// handles the hang-up before the list, focus and primary are checked.
class Connections : public ServerFixture {
protected:
    // The records newest first, as the list holds them.
    std::vector<uiconn_rec *> list()
    {
        std::vector<uiconn_rec *> out;
        // The focus is the head of the list, so following next from it reaches the older
        // connections. The pointers are borrowed and must not be used once their connection is
        // closed.
        for (uiconn_rec *c = server()->focus; c; c = c->next)
            out.push_back(c);
        return out;
    }
    // A multi-tap letter pending on the focus, its commit timer running.
    void type_pending_letter(test::Client &client)
    {
        // The client must be the newest connection, since the key press and the check below go to
        // the focus. The input page comes first, then the switch to letters, so that the key
        // leaves '2' pending instead of entering a digit.
        request(client, 'i', "disp\n<MName\n<i1\n<L\n");
        request(client, 'S', "ALPHABET");
        key(0x52);
        ASSERT_EQ(server()->focus->pending_key, '2');
    }
};

TEST_F(Connections, NewestIsFocusFirstIsPrimary)
{
    auto a = connect();
    uiconn_rec *ra = server()->focus;
    ASSERT_NE(ra, nullptr);
    EXPECT_EQ(server()->primary, ra);

    auto b = connect();
    uiconn_rec *rb = server()->focus;
    EXPECT_NE(rb, ra);
    EXPECT_EQ(server()->primary, ra);
    EXPECT_EQ(list(), (std::vector<uiconn_rec *>{rb, ra}));
    EXPECT_EQ(rb->server, server());
    EXPECT_EQ(rb->mode, MODE_NONE);

    // Closing the focus gives the focus back to the older connection and redraws.
    uint64_t frames = term().panel().frames;
    b->close();
    pump();
    EXPECT_EQ(list(), (std::vector<uiconn_rec *>{ra}));
    EXPECT_EQ(server()->focus, ra);
    // Only growth is checked here, not an exact number of frames.
    EXPECT_GT(term().panel().frames, frames);
}

TEST_F(Connections, ClosingTheMiddleKeepsTheFocusRedrawsAndStopsTheCommit)
{
    auto a = connect();
    uiconn_rec *ra = server()->focus;
    auto b = connect();
    auto c = connect();
    uiconn_rec *rc = server()->focus;
    type_pending_letter(*c);

    // Taken after the typing, so that only frames drawn from the close onwards count.
    uint64_t frames = term().panel().frames;
    b->close();
    pump();
    EXPECT_EQ(list(), (std::vector<uiconn_rec *>{rc, ra}));
    EXPECT_EQ(term().panel().frames, frames + 1);
    // The commit timer was stopped: the letter stays pending, nothing is redrawn.
    advance(1000);
    EXPECT_EQ(rc->pending_key, '2');
    // A committed letter would have made this 1.
    EXPECT_EQ(rc->input_len, 0);
    EXPECT_EQ(term().panel().frames, frames + 1);
}

TEST_F(Connections, LastCloseLeavesTheDisplayAndClearsPrimary)
{
    auto a = connect();
    uint64_t frames = term().panel().frames;
    a->close();
    pump();
    EXPECT_EQ(server()->focus, nullptr);
    EXPECT_EQ(server()->primary, nullptr);
    EXPECT_EQ(term().panel().frames, frames);

    auto b = connect();
    EXPECT_EQ(server()->primary, server()->focus);
}

TEST_F(Connections, PrimaryClosingWhileOthersRemainPassesToTheNextAccepted)
{
    auto a = connect();
    auto b = connect();
    uiconn_rec *rb = server()->focus;
    a->close();
    pump();
    EXPECT_EQ(server()->focus, rb);
    // The remaining connection is not promoted: primary stays null until the next accept, even
    // though rb now has the focus.
    EXPECT_EQ(server()->primary, nullptr);

    auto c = connect();
    EXPECT_EQ(server()->primary, server()->focus);
    EXPECT_NE(server()->primary, rb);
}

TEST_F(Connections, NewConnectionStopsTheCommitAndTheOldFocusKeepsItsLetter)
{
    auto a = connect();
    uiconn_rec *ra = server()->focus;
    type_pending_letter(*a);
    auto b = connect();
    // Taken once b is connected, so that only a redraw during the wait could change the count.
    uint64_t frames = term().panel().frames;
    advance(1000);
    EXPECT_EQ(ra->pending_key, '2');
    EXPECT_EQ(ra->input_len, 0);
    EXPECT_EQ(term().panel().frames, frames);
}

TEST_F(Connections, ManyClientsComeAndGoWithoutLeakingDescriptors)
{
    auto count_fds = [] {
        int n = 0;
        // F_GETFD fails on a descriptor that is not open, so each open one below 4096 adds 1.
        for (int fd = 0; fd < 4096; ++fd)
            n += fcntl(fd, F_GETFD) != -1;
        return n;
    };
    // Opened before the first count, so its descriptors are in both counts and it is the one
    // record left at the end.
    auto keep = connect();
    int before = count_fds();
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<test::Client>> clients;
        for (int i = 0; i < 50; ++i)
            clients.push_back(connect());
        // No pump() runs between queuing and closing. The list also holds keep, so each round
        // queues 51 packets, one of them for keep.
        for (uiconn_rec *c : list())
            uiconn_send_packet(c, PACKET_KEY, "x");  // something still queued at close
        clients.clear();
        pump();
    }
    EXPECT_EQ(count_fds(), before);
    EXPECT_EQ(list().size(), 1u);
}

TEST_F(Connections, ClientSocketIsReachableByUserAndGroupOnly)
{
    struct stat st {};
    ASSERT_EQ(stat(term().path("tmp/uisvr.0").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file type bits; 0660 is read and write for owner and group, nothing for
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

class NoKeypad : public ServerFixture {
protected:
    void SetUp() override
    {
        // Set before the base SetUp, so that the keypad device can be removed before uisvr_init()
        // runs below.
        start_server = false;
        ServerFixture::SetUp();
        unlink(term().path("dev/kbd").c_str());
        ASSERT_EQ(uisvr_init(), -1);
    }
};

TEST_F(NoKeypad, LogsTheFailureAndStillServesClients)
{
    EXPECT_NE(output().err().find("SYS ERROR: No such file or directory"), std::string::npos);
    auto a = connect();
    EXPECT_NE(server()->focus, nullptr);
}

}  // namespace
