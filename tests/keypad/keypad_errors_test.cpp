// SPDX-License-Identifier: GPL-2.0-only
// A keypad whose reads keep failing or ending rests instead of spinning; one
// that delivers faster than anyone types rests longer after each flood, the
// bytes left where they are; what is no keypad at all is refused, never read.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <tuple>

#include "keypad/dispatch.h"
#include "keypad_fixture.h"

namespace {

using keypad_test::count_of;
using keypad_test::K;
using keypad_test::scan_of;
using Packets = std::vector<test::Packet>;

// dev/kbd replaced before the server starts.
class KeypadStandIn : public test::ServerFixture {
protected:
    void SetUp() override
    {
        start_server = false;
        ServerFixture::SetUp();
    }
    std::string kbd() { return term().path("dev/kbd"); }
    // dev/kbd a symbolic link to node.
    void start_on(const char *node)
    {
        ASSERT_EQ(unlink(kbd().c_str()), 0);
        ASSERT_EQ(symlink(node, kbd().c_str()), 0);
        ASSERT_EQ(uisvr_init(), 0);
    }
    int count(std::string_view part)
    {
        std::fflush(nullptr);
        return count_of(output().out() + output().err(), part);
    }
    bool watched() { return app_context_of(uisvr_keypad_callback) != nullptr; }
    // Every packet the server has queued for the client: a socket takes only
    // so many small packets before it is read.
    Packets all_packets(test::Client &client)
    {
        Packets all;
        for (;;) {
            pump();
            const Packets got = client.packets();
            if (got.empty())
                return all;
            all.insert(all.end(), got.begin(), got.end());
        }
    }
};

// A character device whose reads fail (EBADFD before it is set up) while
// poll keeps reporting it.
TEST_F(KeypadStandIn, ReadErrorsPauseTheWatchForASecond)
{
    if (access("/dev/net/tun", R_OK) != 0)
        GTEST_SKIP() << "no /dev/net/tun here";
    start_on("/dev/net/tun");
    const std::string failure = "L1 uisvr_keypad_callback (uisvr:";
    pump();  // would not return if the failing watch were reported round after round
    EXPECT_EQ(count(failure), 1) << output().err();
    EXPECT_FALSE(watched());

    advance(999);
    EXPECT_EQ(count(failure), 1);
    advance(1);
    EXPECT_EQ(count(failure), 2) << "the watch is tried again after the pause";

    auto client = connect();
    request(*client, 'T', "disp\n<MStill serving\n");
    EXPECT_EQ(server()->focus->mode, MODE_TEXT);
}

TEST_F(KeypadStandIn, KeypadThatKeepsEndingRestsBetweenTries)
{
    start_on("/dev/null");
    pump();  // would not return if the end of file were reported round after round
    const std::string reopened = "end of file on /dev/kbd: opened again";
    EXPECT_EQ(count(reopened), 1);
    EXPECT_FALSE(watched()) << "resting";
    for (int i = 0; i < 3; ++i) {
        advance(1000);
        EXPECT_FALSE(watched()) << "resting again";
    }
    EXPECT_EQ(count(reopened), 1) << "said once";
    EXPECT_EQ(term().requests("gpio").size(), 1u) << "only start-up lit the backlight";

    auto client = connect();
    request(*client, 'T', "disp\n<MStill serving\n");
    EXPECT_EQ(server()->focus->mode, MODE_TEXT);
}

// /dev/zero: scan code 0 (no key) without end. Each byte is a key event with
// its backlight wake-up, until a run of KEYPAD_FLOOD_BYTES without a pause
// makes the watch rest, one line per rest, each rest twice as long as the
// one before up to 32 s. The client is served all along.
TEST_F(KeypadStandIn, KeypadThatNeverEndsRestsLongerAfterEachFlood)
{
    start_on("/dev/zero");
    test::Client client(term().path("tmp/uisvr.0"));
    client.send('T', "disp\n<MStill serving\n");
    pump();
    ASSERT_EQ(count("key event 0x00\n"), KEYPAD_FLOOD_BYTES);
    EXPECT_EQ(count("id=7 state=1"), 1 + KEYPAD_FLOOD_BYTES) << "start-up, then one per byte";
    ASSERT_NE(server()->focus, nullptr);
    EXPECT_EQ(server()->focus->mode, MODE_TEXT);

    const std::string flood = "L2 keypad_count_run (uisvr:";
    const std::string message = ": FAILED: /dev/kbd: " + std::to_string(KEYPAD_FLOOD_BYTES) +
                                " bytes without a pause, faster than any keypad types: resting ";
    int floods = 1;
    for (int rest_ms : {1000, 2000, 4000, 8000, 16000, 32000, 32000}) {
        SCOPED_TRACE(rest_ms);
        EXPECT_EQ(count(flood), floods);
        EXPECT_EQ(count(message + std::to_string(rest_ms) + " ms\n"), rest_ms == 32000 ? floods - 5 : 1);
        EXPECT_FALSE(watched());
        advance(rest_ms - 1);
        EXPECT_EQ(count("key event 0x00\n"), floods * KEYPAD_FLOOD_BYTES) << "still resting";
        advance(1);
        EXPECT_EQ(count("key event 0x00\n"), ++floods * KEYPAD_FLOOD_BYTES);
    }
}

// Keys that come faster than the server takes them stay in the FIFO while
// it rests, and come after it, none lost or read twice. A keypad found empty
// again starts the rests anew from one second.
TEST_F(KeypadStandIn, KeysOfAFloodWaitInTheKeypadDuringTheRest)
{
    ASSERT_EQ(uisvr_init(), 0);
    auto client = connect();
    request(*client, 'T', "disp\n<MFlooded\n");
    const int keys = KEYPAD_FLOOD_BYTES + KEYPAD_FLOOD_BYTES / 2;
    const std::string one_second = "faster than any keypad types: resting 1000 ms";
    for (int flood = 1; flood <= 2; ++flood) {
        SCOPED_TRACE(flood);
        term().keys(std::vector<uint8_t>(keys, scan_of('1')));
        pump();
        EXPECT_EQ(all_packets(*client), Packets(KEYPAD_FLOOD_BYTES, K('1')));
        EXPECT_EQ(count(one_second), flood);
        EXPECT_FALSE(watched());
        advance(1000);
        EXPECT_EQ(all_packets(*client), Packets(keys - KEYPAD_FLOOD_BYTES, K('1')));
        EXPECT_EQ(term().keys_pending(), 0u);
    }
    EXPECT_EQ(count("resting"), 2);
}

// What stands at dev/kbd instead of a keypad, found at start-up or when the
// FIFO is opened again after its writer left. It is refused with one
// message and tried again every second, never read; the start goes on all
// the same. Once the FIFO is back, keys come again.
struct NotAKeypad {
    const char *name;
    // Puts it at path; returns a descriptor to close at the end, or -1.
    int (*place)(const std::string &path);
};
const NotAKeypad not_keypads[] = {
    {"a regular file",
     [](const std::string &path) {
         FILE *f = std::fopen(path.c_str(), "wb");
         EXPECT_NE(f, nullptr);
         if (f) {
             std::fputs("\x53\xd3\x52", f);  // '1' pressed and released, '2' pressed
             std::fclose(f);
         }
         return -1;
     }},
    {"a directory",
     [](const std::string &path) {
         EXPECT_EQ(mkdir(path.c_str(), 0755), 0);
         return -1;
     }},
    {"a socket",
     [](const std::string &path) {
         const int listening = test::listen_unix(path, 8);  // it takes the server's connection
         EXPECT_GE(listening, 0);
         return listening;
     }},
};

void PrintTo(const NotAKeypad &stand_in, std::ostream *os) { *os << stand_in.name; }

class RefusedKeypad : public KeypadStandIn,
                      public ::testing::WithParamInterface<std::tuple<NotAKeypad, bool>> {
protected:
    int kept_fd = -1;
    void TearDown() override
    {
        KeypadStandIn::TearDown();
        if (kept_fd >= 0)
            close(kept_fd);
    }
    const NotAKeypad &stand_in() { return std::get<0>(GetParam()); }
    bool at_start_up() { return std::get<1>(GetParam()); }
    std::string fifo() { return term().path("dev/kbd.fifo"); }
    // The emulator keeps writing to the FIFO where it is moved.
    void replace_fifo()
    {
        ASSERT_EQ(rename(kbd().c_str(), fifo().c_str()), 0);
        kept_fd = stand_in().place(kbd());
    }
    void restore_fifo()
    {
        if (struct stat st; stat(kbd().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            ASSERT_EQ(rmdir(kbd().c_str()), 0);
        }
        ASSERT_EQ(rename(fifo().c_str(), kbd().c_str()), 0);
    }
};

TEST_P(RefusedKeypad, IsRefusedOnceAndTriedAgainUntilTheKeypadIsBack)
{
    if (at_start_up()) {
        replace_fifo();
        ASSERT_EQ(uisvr_init(), 0);
        EXPECT_EQ(term().backlight().state, 1) << "the start goes on";
        EXPECT_TRUE(term().panel().on);
    } else {
        ASSERT_EQ(uisvr_init(), 0);
        replace_fifo();
        term().close_keypad();
    }
    auto client = connect();
    request(*client, 'T', "disp\n<MNo keypad\n");
    const std::string refused = std::string("FAILED: /dev/kbd is ") + stand_in().name +
                                ", not a keypad: keys come only from a FIFO or a character device; "
                                "trying again every 1000 ms\n";
    for (int second = 0; second < 3; ++second) {
        SCOPED_TRACE(second);
        EXPECT_EQ(count(refused), 1) << output().err();
        EXPECT_FALSE(watched());
        EXPECT_EQ(count("key event"), 0);
        EXPECT_TRUE(client->packets().empty());
        advance(1000);
    }

    restore_fifo();
    term().open_keypad();
    advance(1000);
    EXPECT_TRUE(watched());
    key(scan_of('5'));
    EXPECT_EQ(client->packets(), Packets{K('5')});
    EXPECT_EQ(count(refused), 1);
}

INSTANTIATE_TEST_SUITE_P(KeypadErrors, RefusedKeypad,
                         ::testing::Combine(::testing::ValuesIn(not_keypads), ::testing::Bool()),
                         [](const auto &test_case) {
                             std::string name = std::get<0>(test_case.param).name + 2;  // without "a "
                             for (char &c : name)
                                 if (c == ' ')
                                     c = '_';
                             return name + (std::get<1>(test_case.param) ? "_at_start_up" : "_at_a_reopen");
                         });

}  // namespace
