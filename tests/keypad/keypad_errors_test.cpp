// SPDX-License-Identifier: GPL-2.0-only
// A keypad whose reads keep failing: the watch rests instead of spinning.
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
