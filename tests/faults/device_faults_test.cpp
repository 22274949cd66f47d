// SPDX-License-Identifier: GPL-2.0-only
// The real server on devices that fail: display requests and frame writes
// answered with EIO, a display or GPIO device that stops replying, replies
// short, closes its connection or is restarted, a terminal without its GPIO
// device, a keypad whose writer goes away or that never ends, a settings
// partition missing in the middle of a factory reset, no service controller.
// Each failure is reported with its message and the server goes on serving.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "emu/frame_png.h"
#include "faults_test.h"
#include "keypad/dispatch.h"
#include "platform/device.h"
#include "platform/device_protocol.h"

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

// A device connection that breaks. While the fault lasts, the device's calls
// fail with EIO and everything else is served; once it has ended, the first
// call after the back-off reaches the device again.
struct ConnectionFault {
    const char *name;
    const char *message;  // how the dropped connection is logged
    void (*begin)(emu::Terminal &term, const std::string &device);
    void (*end)(emu::Terminal &term, const std::string &device);
};

// gtest shows each case by it.
void PrintTo(const ConnectionFault &fault, std::ostream *os) { *os << fault.name; }

void no_end(emu::Terminal &, const std::string &) {}
void back_to_normal(emu::Terminal &term, const std::string &device)
{
    term.set_mode(device, emu::DeviceMode::normal);
}

const ConnectionFault connection_faults[] = {
    {"NeverReplies", "no reply within 500 ms",
     [](emu::Terminal &term, const std::string &device) { term.set_mode(device, emu::DeviceMode::silent); },
     back_to_normal},
    {"RepliesShort", "short reply",
     [](emu::Terminal &term, const std::string &device) {
         term.set_mode(device, emu::DeviceMode::short_reply);
     },
     back_to_normal},
    {"ClosesItsConnection", "the device closed the connection",
     [](emu::Terminal &term, const std::string &device) { term.close_connections(device); }, no_end},
    {"IsRestarted", "the device closed the connection",
     [](emu::Terminal &term, const std::string &device) { term.restart(device); }, no_end},
};

class BrokenConnection : public ::testing::TestWithParam<ConnectionFault> {
protected:
    Running r;
    const long long start = r.server.now();

    // A fault that lasts until it is ended, rather than one that is over at once.
    bool lasting() const { return GetParam().end != no_end; }

    // One line for each connection dropped and each made again, however many
    // calls failed in between.
    void expect_logged(const std::string &device, int drops, int connections)
    {
        const std::string out = r.server.output();
        EXPECT_EQ(lines_with(out, "L2 link_drop (device:",
                             "FAILED: " + device + ": " + GetParam().message + ": connection dropped"),
                  drops)
            << out;
        EXPECT_EQ(lines_with(out, "L4 link_ready (device:", device + ": connected again"), connections)
            << out;
    }
};

TEST_P(BrokenConnection, DisplayFailsItsFramesWhileEverythingElseIsServed)
{
    const ConnectionFault &fault = GetParam();
    r.request('T', page("Before"));
    fault.begin(r.term, "glcd");
    r.request('T', page("During"));
    EXPECT_TRUE(wait_output(r.server, "write oled failed: Input/output error\n")) << r.server.output();

    // Another client takes the focus, gets its keys and its typed input; the
    // clock socket answers and the timers run: the backlight blinks.
    auto other = r.server.connect();
    r.server.settle();
    other->send('i', "disp\n<MNumber\n<i1\n");
    r.server.settle();
    r.key(SCAN_1);
    r.key(SCAN_2);
    r.key(SCAN_SELECT);
    EXPECT_EQ(other->wait_packets(3), (std::vector<test::Packet>{{'K', "1"}, {'K', "2"}, {'I', "12"}}));
    const uint64_t lit = r.term.backlight().requests;
    EXPECT_EQ(r.server.advance(30100), start + 30100);
    EXPECT_EQ(r.term.backlight().requests, lit + 20) << "the first 20 steps of the blinking";
    EXPECT_TRUE(r.server.alive());

    fault.end(r.term, "glcd");
    r.server.advance(DEV_RETRY_MAX_MS);
    const uint64_t frames = r.frames();
    const emu::Frame before = r.term.panel().frame;
    other->send('T', page("After"));
    r.server.settle();
    EXPECT_EQ(r.frames(), frames + 1);
    EXPECT_TRUE(r.term.panel().frame != before) << "the page is on the panel";
    // A lasting fault is tried again at the end of every wait while it lasts
    // (at 1, 3, 7, 15 and 23 s), each try failing the frame it owes the display;
    // the one at 31 s finds the device well.
    expect_logged("/dev/glcd", lasting() ? 6 : 1, lasting() ? 6 : 1);
}

TEST_P(BrokenConnection, GpioFailsTheBacklightWhileEverythingElseIsServed)
{
    const ConnectionFault &fault = GetParam();
    fault.begin(r.term, "gpio");
    r.key(SCAN_1);
    EXPECT_EQ(r.client->wait_packets(1), (std::vector<test::Packet>{{'K', "1"}}));
    EXPECT_TRUE(test::wait_until([&] {
        return lines_with(r.server.output(), "back_light (bl:", "SYS ERROR: Input/output error") == 1;
    })) << r.server.output();

    // Pages reach the display; the clock socket answers and the display dims on time.
    const uint64_t frames = r.frames();
    r.request('T', page("During"));
    EXPECT_EQ(r.frames(), frames + 1);
    EXPECT_EQ(r.server.advance(30000), start + 30000);
    EXPECT_EQ(r.term.panel().levels, (std::array<int32_t, 3>{17, 17, 17}));

    // After the fault the blinking reaches the device, and the next key lights it.
    fault.end(r.term, "gpio");
    const uint64_t requests = r.term.backlight().requests;
    r.server.advance(DEV_RETRY_MAX_MS);
    EXPECT_GT(r.term.backlight().requests, requests);
    r.key(SCAN_2);
    EXPECT_EQ(r.client->wait_packets(1), (std::vector<test::Packet>{{'K', "2"}}));
    EXPECT_TRUE(test::wait_until([&] { return r.term.backlight().state == 1; }));
    expect_logged("/dev/gpio", 1, 1);
}

INSTANTIATE_TEST_SUITE_P(DeviceFaults, BrokenConnection, ::testing::ValuesIn(connection_faults),
                         [](const auto &test_case) { return std::string(test_case.param.name); });

// A display driver that restarts comes back with its panel off and blank.
// The server sees its connection end at once; when the back-off has passed it
// connects again and gives the panel the current frame in the power state it
// was in, without a key or a request.
TEST(DisplayFaults, RestartedDisplayGetsTheFrameInItsPowerStateOnceTheWaitHasPassed)
{
    constexpr std::array<int32_t, 3> bright{171, 74, 203}, dim{17, 17, 17};
    const struct {
        const char *name;
        long long idle_ms;  // from the page to the restart
        bool on;
        std::array<int32_t, 3> levels;
    } cases[] = {
        {"bright", 0, true, bright},
        {"dimmed", 30000, true, dim},
        {"off", 60000, false, dim},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Running r;
        r.request('T', page("Shown again"));
        r.server.advance(c.idle_ms);
        const emu::PanelState before = r.term.panel();
        ASSERT_EQ(before.on, c.on);
        ASSERT_EQ(before.levels, c.levels);

        r.term.restart("glcd");
        r.server.settle();
        EXPECT_TRUE(wait_output(r.server, "FAILED: /dev/glcd: the device closed the connection"))
            << r.server.output();
        r.server.advance(DEV_RETRY_FIRST_MS - 1);
        EXPECT_TRUE(r.term.panel().frame == emu::Frame{}) << "blank until the wait has passed";
        EXPECT_FALSE(r.term.panel().on);

        r.server.advance(1);
        const emu::PanelState after = r.term.panel();
        EXPECT_TRUE(after.frame == before.frame) << "the page is on the panel again";
        EXPECT_EQ(after.on, c.on);
        EXPECT_EQ(after.levels, c.levels);
        EXPECT_EQ(count_of(r.server.output(), "/dev/glcd: connected again\n"), 1) << r.server.output();
    }
}

TEST(KeypadFaults, WriterThatComesBackGetsItsKeysThrough)
{
    Running r;
    r.key(SCAN_1);
    r.term.close_keypad();
    EXPECT_TRUE(wait_output(r.server, "end of file on /dev/kbd: opened again"));

    // Without a writer the page is drawn and the display dims on time.
    const uint64_t frames = r.frames();
    r.request('T', page("No keypad"));
    EXPECT_EQ(r.frames(), frames + 1);
    r.server.advance(30000);
    EXPECT_EQ(r.term.panel().levels, (std::array<int32_t, 3>{17, 17, 17}));

    r.term.open_keypad();
    r.key(SCAN_2);
    EXPECT_EQ(r.client->wait_packets(2), (std::vector<test::Packet>{{'K', "1"}, {'K', "2"}}));
    EXPECT_EQ(r.term.panel().levels, (std::array<int32_t, 3>{171, 74, 203})) << "the key woke the display";
}

// dev/kbd on /dev/zero: an endless stream of scan code 0 (no key). Each byte
// is a key event with its backlight line until a run of KEYPAD_FLOOD_BYTES
// without a pause makes the watch rest, on the server's clock; the client's
// requests, its packets and the clock are served all along.
TEST(KeypadFaults, KeypadThatNeverEndsRestsAndTheClientsAndTheClockAreServed)
{
    emu::Terminal term;
    ASSERT_EQ(unlink(term.path("dev/kbd").c_str()), 0);
    ASSERT_EQ(symlink("/dev/zero", term.path("dev/kbd").c_str()), 0);
    test::ServerProcess server(term);
    auto client = server.connect();
    client->send('i', "disp\n<MNumber\n<i1\n<L\n");
    client->send('m', "42");
    client->send('G');
    EXPECT_EQ(client->wait_packets(1), (std::vector<test::Packet>{{'I', "42"}}));
    const long long start = server.settle();

    const std::string rest = "FAILED: /dev/kbd: " + std::to_string(KEYPAD_FLOOD_BYTES) +
                             " bytes without a pause, faster than any keypad types: resting ";
    auto events = [&] { return count_of(server.output(), "key event 0x00\n"); };
    auto wakes = [&] { return lines_with(server.output(), "back_light (bl:", "id=7 state=1"); };
    EXPECT_TRUE(wait_output(server, rest + "1000 ms\n"));
    EXPECT_EQ(events(), KEYPAD_FLOOD_BYTES);
    EXPECT_EQ(wakes(), 1 + KEYPAD_FLOOD_BYTES) << "start-up, then one per byte";

    EXPECT_EQ(server.advance(999), start + 999);
    server.settle();
    EXPECT_EQ(events(), KEYPAD_FLOOD_BYTES) << "resting";
    server.advance(1);
    EXPECT_EQ(server.settle(), start + 1000);
    EXPECT_TRUE(wait_output(server, rest + "2000 ms\n"));
    EXPECT_EQ(events(), 2 * KEYPAD_FLOOD_BYTES);
    EXPECT_EQ(count_of(server.output(), rest), 2) << "one line per rest";
    EXPECT_TRUE(server.alive());
}

// The title picture and the settings device replaced by FIFOs without a
// writer, whose open would wait for one: each redraw refuses them at once and
// draws the page without the title picture and the extension.
TEST(FileFaults, PictureAndSettingsThatAreFifosAreRefusedAndPagesAreDrawn)
{
    Running r;
    for (const char *file : {"usr/etc/icon/title.bmp", "dev/syscfg"}) {
        ASSERT_EQ(unlink(r.term.path(file).c_str()), 0);
        ASSERT_EQ(mkfifo(r.term.path(file).c_str(), 0644), 0);
    }
    const uint64_t frames = r.frames();
    r.request('T', page("Drawn"));
    r.key(SCAN_1);
    EXPECT_EQ(r.client->wait_packets(1), (std::vector<test::Packet>{{'K', "1"}}));
    EXPECT_GE(r.frames(), frames + 2) << "the page, and the key's wake-up";
    const std::string out = r.server.output();
    EXPECT_NE(out.find("open /usr/etc/icon/title.bmp failed! No such device or address\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("cannot open device /dev/syscfg: No such device or address\n"), std::string::npos)
        << out;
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
