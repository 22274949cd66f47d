// SPDX-License-Identifier: GPL-2.0-only
// The display driver's requests on a mainline panel, with an output that
// records what it is asked (DRM and fbdev stand behind the same calls on a
// real kernel) and a plain file standing for the panel's backlight: the
// power steps as the server sends them, requests of the wrong form, a frame
// of the wrong size, an output that is gone, and which backlight is used.
#include <cerrno>
#include <cstring>
#include <functional>

#include <gmock/gmock.h>

#include "platform/device_ops.h"
#include "platform/drivers.h"
#include "platform_test.h"

namespace {

using platform_test::init_app;
using platform_test::StderrCapture;
using platform_test::TempRoot;
using ::testing::HasSubstr;

std::vector<std::string> calls;  // what the output was asked, in order
int show_error;                  // the errno show fails with, 0 for none
int power_error;                 // the same for power

int record_show(const unsigned char *frame)
{
    calls.push_back("show " + std::to_string(frame[0]));
    errno = show_error;
    return show_error ? -1 : 0;
}

int record_power(bool on)
{
    calls.push_back(on ? "power on" : "power off");
    errno = power_error;
    return power_error ? -1 : 0;
}

void record_close() { calls.push_back("close"); }

constexpr int kFd = 1000;  // the panel's descriptor: only passed along

class Panel : public ::testing::Test {
public:
    TempRoot root;
    std::vector<unsigned char> frame = std::vector<unsigned char>(GLCD_FRAME_BYTES, 7);

    void add_backlight(const std::string &name, int max)
    {
        std::filesystem::create_directories(root.at("sys/class/backlight/" + name));
        root.write_file("sys/class/backlight/" + name + "/max_brightness", std::to_string(max) + "\n");
        root.write_file("sys/class/backlight/" + name + "/brightness", "0\n");
    }
    int brightness(const std::string &name)
    {
        std::ifstream in(root.at("sys/class/backlight/" + name + "/brightness"));
        int value = -1;
        in >> value;
        return value;
    }
    void open_panel(std::vector<std::string> options = {})
    {
        options.insert(options.begin(), {"--root", root.path, "--virtual-time"});
        init_app(options);
        calls.clear();
        show_error = 0;
        power_error = 0;
        platform::panel_start(kFd, {"fake:/dev/panel", record_show, record_power, record_close});
    }
    void TearDown() override
    {
        platform::panel_ops.forget(kFd);
        app_reset();
    }

    int levels(const glcd_levels &l)
    {
        glcd_levels copy = l;
        return platform::panel_ops.ioctl(kFd, GLCD_DOT_CURRENT, copy.data(), sizeof copy);
    }
    int power(int32_t on) { return platform::panel_ops.ioctl(kFd, GLCD_POWER, &on, sizeof on); }
    ssize_t write_frame() { return platform::panel_ops.write(kFd, frame.data(), frame.size()); }
    // The whole of sync_fb: area, start line, mode, the frame.
    void sync()
    {
        int32_t area[4] = {0, 159, 0, 127};
        int32_t start = 0;
        EXPECT_EQ(platform::panel_ops.ioctl(kFd, GLCD_SET_AREA, area, sizeof area), 0);
        EXPECT_EQ(platform::panel_ops.ioctl(kFd, GLCD_SET_START, &start, sizeof start), 0);
        EXPECT_EQ(platform::panel_ops.ioctl_int(kFd, GLCD_SET_MODE, 1), 0);
        EXPECT_EQ(write_frame(), GLCD_FRAME_BYTES);
    }
};

// The server's own sequences: the start, the wake-up, the dim step, the off
// step, a key while off. The backlight follows them: its maximum, a tenth,
// nothing; a panel switched off comes back with a frame after the bright levels.
TEST_F(Panel, ThePowerStepsAreTheBacklightAndTheOutputsPower)
{
    add_backlight("panel", 1000);
    open_panel();
    struct Step {
        const char *name;
        std::function<void(Panel &)> act;
        std::vector<std::string> calls;
        int brightness;
    } steps[] = {
        {"the start-up picture", [](Panel &p) { p.sync(); }, {"show 7"}, 0},
        {"switched on", [](Panel &p) { EXPECT_EQ(p.power(1), 0); }, {"power on"}, 1000},
        {"the wake-up",
         [](Panel &p) { p.levels(GLCD_BRIGHT_LEVELS), p.sync(), p.levels(GLCD_BRIGHT_LEVELS); },
         {"show 7"},
         1000},
        {"dim", [](Panel &p) { p.levels(GLCD_DIM_LEVELS); }, {}, 100},
        {"off", [](Panel &p) { p.levels(GLCD_DIM_LEVELS), p.power(0); }, {"power off"}, 0},
        {"the bright levels alone", [](Panel &p) { p.levels(GLCD_BRIGHT_LEVELS); }, {}, 0},
        {"a key while off",
         [](Panel &p) { p.sync(), p.levels(GLCD_BRIGHT_LEVELS); },
         {"show 7", "power on"},
         1000},
        {"\"disoff\" while bright",
         [](Panel &p) { p.levels(GLCD_DIM_LEVELS), p.power(0); },
         {"power off"},
         0},
        {"a frame at the dim levels", [](Panel &p) { p.sync(); }, {"show 7"}, 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        calls.clear();
        s.act(*this);
        EXPECT_EQ(calls, s.calls);
        EXPECT_EQ(brightness("panel"), s.brightness);
    }
}

TEST_F(Panel, RequestsOfAnotherFormAreRefusedAsTheDriverRefusesThem)
{
    open_panel();
    int32_t four[4] = {};
    const platform::dev_ops &ops = platform::panel_ops;
    struct Case {
        const char *name;
        std::function<long()> call;
        int error;
    } cases[] = {
        {"area, 12 bytes", [&] { return ops.ioctl(kFd, GLCD_SET_AREA, four, 12); }, EFAULT},
        {"levels, 8 bytes", [&] { return ops.ioctl(kFd, GLCD_DOT_CURRENT, four, 8); }, EFAULT},
        {"power, no bytes", [&] { return ops.ioctl(kFd, GLCD_POWER, four, 0); }, EFAULT},
        {"mode by a pointer", [&] { return ops.ioctl(kFd, GLCD_SET_MODE, four, 4); }, EINVAL},
        {"power as an integer", [&] { return ops.ioctl_int(kFd, GLCD_POWER, 0); }, EFAULT},
        {"an unknown request", [&] { return ops.ioctl(kFd, 99, four, 16); }, ENOTTY},
        {"an unknown integer request", [&] { return ops.ioctl_int(kFd, 99, 1); }, ENOTTY},
        {"half a frame", [&] { return ops.write(kFd, frame.data(), frame.size() / 2); }, EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, c.error);
    }
    EXPECT_TRUE(calls.empty()) << "nothing reached the output";
}

// An output that is gone says so once, and so does a power that cannot be
// switched; every call after it fails too.
TEST_F(Panel, AnOutputThatFailsIsSaidOnce)
{
    struct Case {
        const char *name;
        int *error;
        int errno_value;
        std::function<long(Panel &)> call;
        const char *said;
    } cases[] = {
        {"gone", &show_error, ENODEV, [](Panel &p) { return p.write_frame(); },
         "FAILED: display fake:/dev/panel: the device is gone: nothing is shown from now on"},
        {"no blanking", &power_error, EINVAL, [](Panel &p) { return p.power(0); },
         "FAILED: display fake:/dev/panel: the power cannot be switched: Invalid argument"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        open_panel();
        *c.error = c.errno_value;
        StderrCapture err;
        for (int i = 0; i < 3; ++i) {
            errno = 0;
            EXPECT_EQ(c.call(*this), -1);
            EXPECT_EQ(errno, c.errno_value);
        }
        const std::string text = err.text();
        EXPECT_THAT(text, HasSubstr(c.said));
        EXPECT_EQ(text.find(c.said), text.rfind(c.said)) << text;
        platform::panel_ops.forget(kFd);
        app_reset();
    }
}

TEST_F(Panel, TheBacklightIsTheOnlyOneOrTheOneNamed)
{
    struct Case {
        std::vector<std::string> present;
        std::vector<std::string> options;
        const char *said;
        const char *used;  // null: none
    } cases[] = {
        {{},
         {},
         "display backlight: none in /sys/class/backlight: dim and off show as the panel's power only",
         nullptr},
        {{"lcd"}, {}, "display backlight: /sys/class/backlight/lcd, bright 255, dim 26, off 0", "lcd"},
        {{"lcd", "other"},
         {},
         "display backlight: several in /sys/class/backlight (lcd, other), none used: --display-backlight "
         "NAME "
         "chooses one: dim and off show as the panel's power only",
         nullptr},
        {{"lcd", "other"},
         {"--display-backlight", "other"},
         "display backlight: /sys/class/backlight/other, bright 255, dim 26, off 0",
         "other"},
        {{"lcd"},
         {"--display-backlight", "none"},
         "display backlight: none (--display-backlight none)",
         nullptr},
        {{"lcd"},
         {"--display-backlight", "gone"},
         "FAILED: display backlight /sys/class/backlight/gone: No such file or directory",
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.said);
        std::filesystem::remove_all(root.at("sys"));
        for (const std::string &name : c.present)
            add_backlight(name, 255);
        StderrCapture err;
        open_panel(c.options);
        levels(GLCD_BRIGHT_LEVELS);
        EXPECT_THAT(err.text(), HasSubstr(c.said));
        for (const std::string &name : c.present)
            EXPECT_EQ(brightness(name), c.used && name == c.used ? 255 : 0) << name;
        platform::panel_ops.forget(kFd);
        app_reset();
    }
}

}  // namespace
