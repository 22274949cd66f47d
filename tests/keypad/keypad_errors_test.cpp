// SPDX-License-Identifier: GPL-2.0-only
// A keypad whose reads keep failing or ending rests instead of spinning; one
// that never ends is read in bounded batches.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "keypad/dispatch.h"
#include "support/harness.h"

namespace {

class FailingKeypad : public test::ServerFixture {
protected:
    void SetUp() override
    {
        start_server = false;
        ServerFixture::SetUp();
        // Reading a directory fails with EISDIR while poll keeps reporting it readable.
        std::string kbd = term().path("dev/kbd");
        unlink(kbd.c_str());
        ASSERT_EQ(mkdir(kbd.c_str(), 0755), 0);
        ASSERT_EQ(uisvr_init(), 0);
    }
    size_t failures()
    {
        std::string err = output().err();
        size_t n = 0;
        for (size_t at = 0; (at = err.find("SYS ERROR: Is a directory", at)) != std::string::npos; ++at)
            ++n;
        return n;
    }
};

TEST_F(FailingKeypad, ReadErrorsPauseTheWatchForASecond)
{
    pump();  // would not return if the failing watch were reported round after round
    EXPECT_EQ(failures(), 1u);
    EXPECT_NE(output().err().find("L1 uisvr_keypad_callback (uisvr:"), std::string::npos) << output().err();
    EXPECT_EQ(app_context_of(uisvr_keypad_callback), nullptr);

    advance(999);
    EXPECT_EQ(failures(), 1u);
    advance(1);
    EXPECT_EQ(failures(), 2u) << "the watch is tried again after the pause";

    auto client = connect();
    request(*client, 'T', "disp\n<MStill serving\n");
    EXPECT_EQ(server()->focus->mode, MODE_TEXT);
}

// dev/kbd a device node in place of the FIFO.
class KeypadOnANode : public test::ServerFixture {
protected:
    void SetUp() override
    {
        start_server = false;
        ServerFixture::SetUp();
    }
    void start_on(const char *node)
    {
        std::string kbd = term().path("dev/kbd");
        unlink(kbd.c_str());
        ASSERT_EQ(symlink(node, kbd.c_str()), 0);
        ASSERT_EQ(uisvr_init(), 0);
    }
    size_t count(const std::string &part)
    {
        std::fflush(nullptr);
        const std::string text = output().out() + output().err();
        size_t n = 0;
        for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; ++at)
            ++n;
        return n;
    }
};

TEST_F(KeypadOnANode, KeypadThatKeepsEndingRestsBetweenTries)
{
    start_on("/dev/null");
    pump();  // would not return if the end of file were reported round after round
    const std::string reopened = "end of file on /dev/kbd: opened again";
    EXPECT_EQ(count(reopened), 1u);
    EXPECT_EQ(app_context_of(uisvr_keypad_callback), nullptr) << "resting";
    for (int i = 0; i < 3; ++i) {
        advance(1000);
        EXPECT_EQ(app_context_of(uisvr_keypad_callback), nullptr) << "resting again";
    }
    EXPECT_EQ(count(reopened), 1u) << "said once";
    EXPECT_EQ(term().requests("gpio").size(), 1u) << "only start-up lit the backlight";

    auto client = connect();
    request(*client, 'T', "disp\n<MStill serving\n");
    EXPECT_EQ(server()->focus->mode, MODE_TEXT);
}

// Each readable event takes at most 4 bytes, each a key event as always,
// with one backlight wake-up; the client's connection and request are served
// in the same rounds of the loop.
TEST_F(KeypadOnANode, KeypadThatNeverEndsIsReadInBatches)
{
    start_on("/dev/zero");
    test::Client client(term().path("tmp/uisvr.0"));
    client.send('T', "disp\n<MStill serving\n");
    for (size_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        app_run_once(0);
        EXPECT_EQ(count("key event 0x00\n"), 4 * round);
        EXPECT_EQ(count("id=7 state=1"), 1 + round) << "start-up, then one per batch";
    }
    ASSERT_NE(server()->focus, nullptr);
    EXPECT_EQ(server()->focus->mode, MODE_TEXT);
}

}  // namespace
