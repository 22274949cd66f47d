// SPDX-License-Identifier: GPL-2.0-only
// app_init's options: accepted forms, and usage errors with exit status 2.
#include "platform_test.h"

namespace {

using platform_test::init_app;
using platform_test::TempRoot;

TEST(OptionsTest, DefaultsAreTheRealTerminal)
{
    init_app({});
    EXPECT_STREQ(app_root(), "/");
    EXPECT_EQ(app_virtual_time(), 0);
    EXPECT_EQ(dev_resolve("/dev/glcd"), "/dev/glcd");
    // The protocol tap is off and opens no channel.
    EXPECT_FALSE(app_tap_enabled());
}

TEST(OptionsTest, TheTapIsOnOnlyWithDebugProtocolAndAPath)
{
    TempRoot root;
    init_app({"--tap", root.at("tap")});
    EXPECT_FALSE(app_tap_enabled());
    app_reset();
    init_app({"--debug", "protocol", "--tap", root.at("tap")});
    EXPECT_TRUE(app_tap_enabled());
    app_reset();
    EXPECT_FALSE(app_tap_enabled());
}

TEST(OptionsTest, AcceptsSeparateAndInlineValues)
{
    TempRoot root;
    init_app({"--root=" + root.path + "//", "--log-level=1", "--virtual-time"});
    EXPECT_EQ(app_root(), root.path);
    EXPECT_EQ(app_virtual_time(), 1);
    EXPECT_EQ(dev_resolve("/dev/glcd"), root.path + "/dev/glcd");
    EXPECT_EQ(dev_resolve("dev/glcd"), "");
    app_reset();
    init_app({"--log-level", "0", "--root", root.path});
    EXPECT_EQ(app_virtual_time(), 0);
}

TEST(OptionsTest, UsageErrorsExitWithStatus2)
{
    TempRoot root;
    root.write_file("usr/file", "");
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"stray"}, "unknown option 'stray'"},
        {{"-r", root.path}, "unknown option '-r'"},
        {{"--root"}, "option '--root' needs a value"},
        {{"--root", root.at("missing")}, "No such file or directory"},
        {{"--root", root.at("usr/file")}, "not a directory"},
        {{"--log-level"}, "needs a value"},
        {{"--log-level", "x"}, "invalid --log-level 'x'"},
        {{"--log-level=-1"}, "invalid --log-level '-1'"},
        {{"--virtual-time=1"}, "option '--virtual-time' takes no value"},
        {{"--debug", "keys", "--tap", root.at("tap")}, "invalid --debug 'keys' \\(protocol\\)"},
        {{"--debug", "protocol"}, "--debug protocol needs --tap PATH"},
        {{"--tap="}, "--tap needs the path of a datagram socket"},
        {{"--socket-group", "no-such-group-of-uisvr"},
         "--socket-group 'no-such-group-of-uisvr': no such group"},
        {{"--socket-group="}, "--socket-group '': no such group"},
        {{"--daemon=yes"}, "option '--daemon' takes no value"},
        {{"--pidfile="}, "--pidfile needs a path"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EXIT(init_app(c.args), ::testing::ExitedWithCode(2), c.message);
    }
}

TEST(OptionsTest, HelpAndVersionExitWithStatus0)
{
    EXPECT_EXIT(init_app({"--help"}), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(init_app({"--version"}), ::testing::ExitedWithCode(0), "");
}

}  // namespace
