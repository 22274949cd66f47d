// SPDX-License-Identifier: GPL-2.0-only
// The real server on devices that fail: display requests and frame writes
// answered with EIO, a terminal without its GPIO device, a settings partition
// missing in the middle of a factory reset, no service controller. Each
// failure is reported with its message and the server goes on serving.
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "emu/frame_png.h"
#include "faults_test.h"
#include "platform/device.h"

namespace {

using namespace faults_test;

TEST(DisplayFaults, FailingFrameStepIsReportedAndTheNextPageIsServed)
{
    const struct {
        uint32_t op, request;
        const char *message;
        bool frame_taken;
    } cases[] = {
        {DEV_OP_IOCTL_PTR, 8, "ioctl Input/output error\n", true},
        {DEV_OP_IOCTL_INT, 12, "ioctl Input/output error\n", true},
        {DEV_OP_WRITE, 0, "write oled failed: Input/output error\n", false},
    };
    Running r;
    int page_number = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE("request " + std::to_string(c.request) + " op " + std::to_string(c.op));
        const int reported = count_of(r.server.output(), c.message);
        const uint64_t frames = r.frames();
        r.term.clear_requests();

        r.term.fail("glcd", c.op, c.request, EIO);
        r.request('T', page("Page " + std::to_string(++page_number)));
        EXPECT_TRUE(wait_output(r.server, c.message, reported + 1)) << r.server.output();
        // Every step of the frame is still sent, the failing one included.
        std::vector<uint32_t> sent;
        for (const emu::DeviceRequest &d : r.term.requests("glcd"))
            sent.push_back(d.op == DEV_OP_WRITE ? 0 : d.request);
        EXPECT_EQ(sent, (std::vector<uint32_t>{161, 8, 12, 0}));
        EXPECT_EQ(r.frames(), frames + (c.frame_taken ? 1 : 0));

        r.term.fail("glcd", c.op, c.request, 0);
        const emu::Frame before = r.term.panel().frame;
        r.request('T', page("Page " + std::to_string(++page_number)));
        EXPECT_EQ(r.frames(), frames + (c.frame_taken ? 2 : 1));
        EXPECT_TRUE(r.term.panel().frame != before) << "the next page is on the panel";
        EXPECT_EQ(count_of(r.server.output(), c.message), reported + 1);
    }
    EXPECT_TRUE(r.server.alive());
}

// Failures of back_light (the open) and of the blinking steps (the request).
int open_failures(const std::string &output) { return lines_with(output, "back_light (bl:", "SYS ERROR"); }
int blink_failures(const std::string &output) { return lines_with(output, "bl_blinking (bl:", "SYS ERROR"); }

TEST(GpioFaults, MissingDeviceIsReportedAndEveryLaterKeyTriesAgain)
{
    emu::TerminalOptions options;
    options.gpio = false;
    Running r(options);
    const std::string startup = r.server.output();
    EXPECT_EQ(open_failures(startup), 1) << startup;
    EXPECT_NE(startup.find("SYS ERROR: No such file or directory"), std::string::npos) << startup;

    r.request('w', "");
    for (int i = 0; i < 3; ++i)
        r.key(SCAN_1);
    EXPECT_EQ(r.client->wait_packets(3), (std::vector<test::Packet>(3, {'K', "1"})));
    EXPECT_TRUE(test::wait_until([&] { return open_failures(r.server.output()) == 4; }));

    // Blinking never opens the device: each of its 3000 steps fails and says so.
    r.server.advance(30000 + 3000 * 5);
    EXPECT_TRUE(test::wait_until([&] { return blink_failures(r.server.output()) >= 3000; }));
    EXPECT_EQ(blink_failures(r.server.output()), 3000);
    EXPECT_TRUE(r.server.alive());

    // The device turns up: the next key opens it and lights the keypad.
    emu::Terminal spare;
    ASSERT_EQ(symlink(spare.path("dev/gpio").c_str(), r.term.path("dev/gpio").c_str()), 0);
    r.key(SCAN_2);
    r.key(SCAN_2);
    EXPECT_EQ(r.client->wait_packets(2), (std::vector<test::Packet>(2, {'K', "2"})));
    EXPECT_EQ(open_failures(r.server.output()), 4) << "no further open failure";
    const std::vector<emu::DeviceRequest> gpio = spare.requests("gpio");
    ASSERT_EQ(gpio.size(), 2u);
    for (const emu::DeviceRequest &d : gpio) {
        EXPECT_EQ(d.ints()[0], 7);
        EXPECT_EQ(d.payload[4], 1);
    }
    EXPECT_EQ(spare.backlight().state, 1);
}

// Every frame the panel takes, as it takes it. The emulator's thread may
// still hold the callback for a moment after the log is gone, so the frames
// live as long as the callback does.
class FrameLog {
public:
    explicit FrameLog(emu::Terminal &term) : term_(term)
    {
        term.on_event([taken = taken_, &term](const emu::Event &e) {
            if (e.kind != emu::Event::Frame)
                return;
            std::lock_guard lock(taken->mutex);
            taken->frames.push_back(term.panel().frame);
        });
    }
    ~FrameLog() { term_.on_event(nullptr); }
    std::vector<emu::Frame> taken()
    {
        std::lock_guard lock(taken_->mutex);
        return taken_->frames;
    }

private:
    struct Frames {
        std::mutex mutex;
        std::vector<emu::Frame> frames;
    };
    emu::Terminal &term_;
    std::shared_ptr<Frames> taken_ = std::make_shared<Frames>();
};

// The frame's rows below the title bar are those of the golden picture: the
// erase takes the extension number, and with it the title text, away.
bool same_below_title(const emu::Frame &frame, const std::string &name)
{
    emu::Frame golden{};
    EXPECT_TRUE(emu::read_frame_png(UISVR_GOLDEN_DIR "/" + name + ".png", golden)) << name;
    constexpr size_t title_bytes = 18 * 160 * 3;
    return std::equal(frame.begin() + title_bytes, frame.end(), golden.begin() + title_bytes);
}

void hold_reset_key(Running &r)
{
    r.key(SCAN_HOLD_PRESS);
    r.server.advance(HOLD_MS);
    r.key(SCAN_HOLD_RELEASE);
}

TEST(ResetFaults, PartitionMissingMidResetFailsTheResetButStillAsksForTheReboot)
{
    Running r;
    r.term.write_settings(
        {{"SIP_LOCAL_PHONE_NUM", "2000"}, {"UPTIME_COUNTER", "12345"}, {"BOOT_CYCLE_COUNTER", "67"}});
    const std::string fla7(4096 * 64, '\x5a');
    write_file(r.term.path("dev/fla7"), fla7);
    ASSERT_EQ(unlink(r.term.path("dev/fla6").c_str()), 0);
    FrameLog log(r.term);

    hold_reset_key(r);
    ASSERT_TRUE(test::wait_until([&] { return !r.term.service_requests().empty(); })) << r.server.output();

    const std::string out = r.server.output();
    EXPECT_NE(out.find("cannot open /dev/fla6: No such file or directory\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" RESET syscfg fail !!!! \n "), std::string::npos) << out;
    EXPECT_EQ(out.find("Reset success"), std::string::npos);
    EXPECT_EQ(r.term.service_requests(), std::vector<std::string>{"start reboot"});

    // fla5 is erased and holds the counters; fla7 is as it was.
    EXPECT_EQ(r.term.read_registry_entry("dev/syscfg", "syscfg"),
              "UPTIME_COUNTER=\"12345\"\nBOOT_CYCLE_COUNTER=\"67\"\n");
    const std::string fla5 = read_file(r.term.path("dev/fla5"));
    EXPECT_EQ(fla5.size(), 4096u * 64);
    EXPECT_EQ(fla5.find_first_not_of('\0', 4096), std::string::npos) << "beyond the registry's block";
    EXPECT_EQ(read_file(r.term.path("dev/fla7")), fla7);

    // After the wake-ups of the two key events: Factory Reset, Reset Failed,
    // then 4 s later Reboot.
    const std::vector<emu::Frame> frames = log.taken();
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_TRUE(test::frame_matches_golden(frames[2], "display_factory_reset"));
    EXPECT_TRUE(same_below_title(frames[3], "display_reset_failed"));
    EXPECT_TRUE(frames[4] != frames[3]);
    EXPECT_EQ(r.server.now(), HOLD_MS + 4000);

    // Still serving: a page and a key.
    r.request('T', page("After"));
    r.key(SCAN_1);
    EXPECT_EQ(r.client->wait_packets(2), (std::vector<test::Packet>{{'K', "h"}, {'K', "1"}}));
    EXPECT_TRUE(r.server.alive());
}

TEST(ResetFaults, WithoutServiceControllerTheRebootScreenStaysAndTheServerServes)
{
    emu::TerminalOptions options;
    options.service_controller = false;
    Running r(options);
    hold_reset_key(r);
    ASSERT_TRUE(wait_output(r.server, "Reset success\n"));
    r.server.settle();
    const emu::Frame reboot = r.term.panel().frame;
    const uint64_t frames = r.frames();
    const std::string out = r.server.output();
    EXPECT_EQ(out.find("write occured error"), std::string::npos) << "no reader is no message";

    // Nothing replaces the screen: the display dims and wakes on the same frame.
    r.server.advance(31000);
    r.key(SCAN_1);
    EXPECT_EQ(r.client->wait_packets(2), (std::vector<test::Packet>{{'K', "h"}, {'K', "1"}}));
    EXPECT_GT(r.frames(), frames);
    EXPECT_TRUE(r.term.panel().frame == reboot);

    r.request('T', page("Still here"));
    EXPECT_TRUE(r.term.panel().frame != reboot);
    EXPECT_TRUE(r.server.alive());
}

}  // namespace
