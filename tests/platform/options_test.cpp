// SPDX-License-Identifier: GPL-2.0-only
// app_init's options: accepted forms, and usage errors with exit status 2.
#include "platform_test.h"

namespace {

using platform_test::init_app;
using platform_test::TempRoot;

TEST(OptionsTest, DefaultsAreTheRealTerminal)
{
    // init_app puts the program name in front, so an empty list is a command line with no options
    // at all.
    init_app({});
    EXPECT_STREQ(app_root(), "/");
    EXPECT_EQ(app_virtual_time(), 0);
    // With the root at "/" a device path must come back unchanged, without a second slash in
    // front.
    EXPECT_EQ(dev_resolve("/dev/glcd"), "/dev/glcd");
    // The protocol tap is off and opens no channel.
    EXPECT_FALSE(app_tap_enabled());
}

TEST(OptionsTest, TheTapIsOnOnlyWithDebugProtocolAndAPath)
{
    TempRoot root;
    // A tap path by itself is accepted and leaves the tap off. The reverse, --debug protocol
    // without --tap, is a usage error and stands in the table of UsageErrorsExitWithStatus2.
    init_app({"--tap", root.at("tap")});
    EXPECT_FALSE(app_tap_enabled());
    app_reset();
    init_app({"--debug", "protocol", "--tap", root.at("tap")});
    EXPECT_TRUE(app_tap_enabled());
    // The reset must switch the tap off by itself, with no new app_init, or one run's tap would
    // still count as on for whatever follows.
    app_reset();
    EXPECT_FALSE(app_tap_enabled());
}

TEST(OptionsTest, AcceptsSeparateAndInlineValues)
{
    TempRoot root;
    // Both trailing slashes must go: the root "/tmp/plt.XXXXXX//" is reported as
    // "/tmp/plt.XXXXXX", and resolved paths get one slash between root and device.
    init_app({"--root=" + root.path + "//", "--log-level=1", "--virtual-time"});
    EXPECT_EQ(app_root(), root.path);
    EXPECT_EQ(app_virtual_time(), 1);
    EXPECT_EQ(dev_resolve("/dev/glcd"), root.path + "/dev/glcd");
    // A path without a leading slash is not joined to the root; it resolves to the empty string.
    EXPECT_EQ(dev_resolve("dev/glcd"), "");
    app_reset();
    // The same options with their values as separate arguments. --virtual-time is left out, so the
    // 0 below also shows that the earlier run's clock setting did not outlive app_reset.
    init_app({"--log-level", "0", "--root", root.path});
    EXPECT_EQ(app_virtual_time(), 0);
}

TEST(OptionsTest, UsageErrorsExitWithStatus2)
{
    TempRoot root;
    // This path exists but is a regular file, so --root fails on it with another message than on a
    // missing path.
    root.write_file("usr/file", "");
    // The message is a regular expression searched for in the child's standard error. A fragment
    // is therefore enough, and literal parentheses need a backslash.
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
        {{"--display", "dri"}, "invalid --display 'dri' \\(glcd, drm:PATH or fb:PATH, the PATH absolute\\)"},
        {{"--display", "drm:"}, "invalid --display 'drm:'"},
        {{"--display", "fb:dev/fb0"}, "invalid --display 'fb:dev/fb0'"},
        {{"--display-place", "middle"}, "invalid --display-place 'middle' \\(top-left or centre\\)"},
        {{"--display-backlight", "../x"}, "invalid --display-backlight '../x'"},
        {{"--keypad", "evdev:event0"}, "invalid --keypad 'evdev:event0'"},
        {{"--keypad", "name:"}, "invalid --keypad 'name:'"},
        {{"--keypad", "usb"}, "invalid --keypad 'usb'"},
        {{"--keymap="}, "--keymap needs a file"},
        {{"--backlight", "gpio:gpiochip0"},
         "invalid --backlight 'gpio:gpiochip0' \\(gpio-dev, gpio:CHIP:LINE or "
         "led:NAME, as in gpio:gpiochip0:7\\)"},
        {{"--backlight", "gpio::7"}, "invalid --backlight 'gpio::7'"},
        {{"--backlight", "gpio:chip/0:7"}, "invalid --backlight 'gpio:chip/0:7'"},
        {{"--backlight", "gpio:gpiochip0:-1"}, "invalid --backlight 'gpio:gpiochip0:-1'"},
        {{"--backlight", "gpio:gpiochip0:65536"}, "invalid --backlight 'gpio:gpiochip0:65536'"},
        {{"--backlight", "led:../../x"}, "invalid --backlight 'led:../../x'"},
        {{"--backlight", "led:"}, "invalid --backlight 'led:'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // EXPECT_EXIT runs init_app in a child process, so the exit does not end the test and no
        // state reaches the next case. An init_app that returned would fail the case.
        EXPECT_EXIT(init_app(c.args), ::testing::ExitedWithCode(2), c.message);
    }
}

// The key map is read before anything starts: each bad line is said with
// its number, and a map with any, or with no key, or that cannot be read,
// ends the start as a bad option does.
TEST(OptionsTest, AnUnusableKeyMapStopsTheStart)
{
    TempRoot root;
    root.write_file("usr/bad.keymap", "KEY_1 0x53\nKEY_NOPE 0x52\n\nKEY_2 0x99\n");
    root.write_file("usr/empty.keymap", "# nothing\n");
    const std::vector<std::string> evdev = {"--keypad", "evdev:/dev/input/event0", "--keymap"};
    // The list in evdev ends with --keymap, so the path added here becomes that option's value.
    // Each call works on its own copy.
    auto with = [&](const std::string &file) {
        std::vector<std::string> args = evdev;
        args.push_back(root.at(file));
        return args;
    };
    // The message is a std::string here because it contains the temporary root's path. The first
    // one spans three lines, so both complaints and the closing line must follow each other
    // directly and in that order.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {with("usr/bad.keymap"), "uisvr: " + root.at("usr/bad.keymap") +
                                     ":2: unknown key 'KEY_NOPE'\nuisvr: " + root.at("usr/bad.keymap") +
                                     ":4: '0x99' is no scan code of a press \\(0x00 to 0x7f\\)\nuisvr: " +
                                     root.at("usr/bad.keymap") + ": not a usable key map: not starting\n"},
        {with("usr/empty.keymap"),
         root.at("usr/empty.keymap") + ": no key in the map\nuisvr: .*not starting"},
        {with("usr/missing"), "--keymap " + root.at("usr/missing") + ": No such file or directory"},
        {with("usr"), "--keymap " + root.at("usr") + ": not a regular file"},
        // Given without an evdev keypad, it is checked all the same.
        {{"--keymap", root.at("usr/empty.keymap")}, "no key in the map"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EXIT(init_app(c.args), ::testing::ExitedWithCode(2), c.message);
    }
    // The built-in map and a good file start.
    root.write_file("usr/good.keymap", "BTN_0 0x53\n");
    // These starts run in the test process itself: returning from init_app is the success, since
    // an exit would end the whole test program.
    init_app(with("usr/good.keymap"));
    app_reset();
    init_app({"--keypad", "name:gpio-keys"});
    app_reset();
}

TEST(OptionsTest, HelpAndVersionExitWithStatus0)
{
    // The empty pattern matches any output, so only the exit status is checked.
    EXPECT_EXIT(init_app({"--help"}), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(init_app({"--version"}), ::testing::ExitedWithCode(0), "");
}

}  // namespace
