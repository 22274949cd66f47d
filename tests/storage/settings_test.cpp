// SPDX-License-Identifier: GPL-2.0-only
// getsyscfg against a registry on the root's dev/syscfg.
#include <string>

#include "platform/platform_test.h"
#include "storage/registry.h"

namespace {

using platform_test::PlatformTest;

// Starts each test with dev/syscfg as 64 KiB of zeros (16 * 4096), which holds no valid registry,
// so a lookup finds nothing until store() has written one.
class SettingsTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        root.write_file("dev/syscfg", std::string(16 * 4096, '\0'));
    }
    // Replaces the whole text of the syscfg entry, so names left out of the new text are gone
    // afterwards. A negative result from write_registry becomes false, which the tests assert on.
    static bool store(const std::string &text)
    {
        return write_registry("syscfg", text.data(), static_cast<int>(text.size())) >= 0;
    }
};

TEST_F(SettingsTest, FindsExactNamesAndReadsEveryLookupAfresh)
{
    EXPECT_EQ(getsyscfg("SIP_LOCAL_PHONE_NUM"), nullptr);  // no valid registry yet
    ASSERT_TRUE(store("SIP_LOCAL_PHONE_NUM=\"2000\"\nEMPTY=\"\"\nUPTIME_COUNTER=\"12\"\n"
                      "BOOT_CYCLE_COUNTER=\"3\""));
    struct Case {
        const char *name;
        const char *value;  // null: absent
    } cases[] = {
        {"SIP_LOCAL_PHONE_NUM", "2000"},
        {"EMPTY", ""},
        {"BOOT_CYCLE_COUNTER", "3"},  // the last line has no line end
        {"SIP", nullptr},
        {"sip_local_phone_num", nullptr},
        {"MISSING", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const char *value = getsyscfg(c.name);
        // Null and "" are different answers: EMPTY must give a pointer to an empty string, an
        // absent name no pointer. SIP, a mere prefix of a stored name, counts as absent.
        if (c.value)
            EXPECT_STREQ(value, c.value);
        else
            EXPECT_EQ(value, nullptr);
    }
    // A lookup that kept the earlier text would still answer 2000 and 12 here.
    ASSERT_TRUE(store("SIP_LOCAL_PHONE_NUM=\"2001\"\n"));
    EXPECT_STREQ(getsyscfg("SIP_LOCAL_PHONE_NUM"), "2001");
    EXPECT_EQ(getsyscfg("UPTIME_COUNTER"), nullptr);
    ASSERT_TRUE(store(""));
    EXPECT_EQ(getsyscfg("SIP_LOCAL_PHONE_NUM"), nullptr);
}

}  // namespace
