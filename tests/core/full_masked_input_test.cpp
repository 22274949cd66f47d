// SPDX-License-Identifier: GPL-2.0-only
// The full-screen masked input screen ("P") as drawn: no title bar, the
// typed digits echoed as "X".
#include <gtest/gtest.h>

#include "support/harness.h"

namespace {

using FullMaskedInput = test::ServerFixture;

TEST_F(FullMaskedInput, EchoesXOverTheWholeDisplay)
{
    auto client = connect();
    request(*client, 'P', "disp\n<MPIN\n<i1\n<L\n");
    for (uint8_t digit : {0x53, 0x52, 0x51, 0x43})
        key(digit);
    EXPECT_EQ(std::string(server()->focus->edit.get()), "XXXX");
    EXPECT_TRUE(test::frame_matches_golden(term().panel().frame, "commands_full_masked_input"));
    client.reset();
    pump();
}

}  // namespace
