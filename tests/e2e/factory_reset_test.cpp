// SPDX-License-Identifier: GPL-2.0-only
// The factory reset of the real server binary: the hold key held on dev/kbd
// for 11 s of the server's clock with a client connected, seen on the
// display, the partitions, the registry and the service channel.
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <unistd.h>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "emu/registry_image.h"
#include "platform/app.h"
#include "platform/test_hooks.h"
#include "storage/reset.h"
#include "support/harness.h"

namespace {

using ::testing::HasSubstr;

constexpr size_t kPartition = 16 * 4096;
constexpr uint8_t kHoldPress = 0x03;
constexpr uint8_t kHoldRelease = 0x83;
const char kCounters[] = "UPTIME_COUNTER=\"12345\"\nBOOT_CYCLE_COUNTER=\"67\"\n";

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Bytes that are never zero, different for each partition.
std::string pattern(int seed)
{
    std::string bytes(kPartition, '\0');
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<char>((i * 13 + static_cast<size_t>(seed)) % 251 + 1);
    return bytes;
}

class FactoryReset : public ::testing::Test {
protected:
    // Declared first: the terminal's thread, which fills them, is gone before they are.
    std::mutex mutex;
    std::vector<emu::Frame> frames;  // every frame as the display took it

    test::TempDir scratch;
    std::unique_ptr<emu::Terminal> term;
    std::unique_ptr<test::ServerProcess> server;
    std::unique_ptr<test::Client> client;

    // Partitions full of non-zero bytes, the counters 12345 and 67 in the
    // settings, the server running with a client that shows a text page.
    void SetUp() override
    {
        emu::TerminalOptions options;
        options.partition_size = kPartition;
        term = std::make_unique<emu::Terminal>(options);
        for (int i : {5, 6, 7})
            std::ofstream(partition(i), std::ios::binary | std::ios::trunc) << pattern(i);
        term->write_settings(
            {{"SIP_LOCAL_PHONE_NUM", "2000"}, {"UPTIME_COUNTER", "12345"}, {"BOOT_CYCLE_COUNTER", "67"}});
        term->on_event([this](const emu::Event &event) {
            if (event.kind != emu::Event::Frame)
                return;
            emu::Frame frame = term->panel().frame;
            std::lock_guard lock(mutex);
            frames.push_back(frame);
        });

        server = std::make_unique<test::ServerProcess>(*term);
        client = server->connect();
        server->settle();
        client->send('T', "disp\n<MHello\n");
        server->settle();
    }

    std::string partition(int n) const { return term->path("dev/fla" + std::to_string(n)); }

    std::vector<emu::Frame> take_frames()
    {
        std::lock_guard lock(mutex);
        return std::exchange(frames, {});
    }

    // fla5 as a fresh registry holding only the counters, everything else zero.
    std::string erased_with_counters()
    {
        const std::string expected = scratch.path + "/fla5";
        std::ofstream(expected, std::ios::binary) << std::string(kPartition, '\0');
        EXPECT_TRUE(emu::write_registry_image(expected, 0, "syscfg", kCounters));
        return read_file(expected);
    }
};

// Counts the device writes of this process and lets none through after the
// first `writes_left`.
long long writes_left = 0;
long long cut_power(const dev_trace_event *event)
{
    if (std::strcmp(event->call, "sync") == 0)
        return -1;
    return writes_left-- > 0 ? -1 : 0;
}

// The reset run in this process on the terminal's root, with the power cut
// after its first `writes` device writes.
void reset_cut_after(emu::Terminal &term, long long writes)
{
    std::string args[] = {"reset", "--root", term.root(), "--virtual-time"};
    char *argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
    app_init(4, argv, 0, "reset");
    writes_left = writes;
    dev_set_fault(cut_power);
    test::OutputCapture quiet;
    reset();
    dev_set_fault(nullptr);
    app_reset();
}

// The hold key held for 11 s of the server's clock. The release's key event
// sends its own wake-up frame, then the three screens; the reset's four
// seconds' sleep moves the server's clock within that one key event, so the
// clock line after the release is answered 4 s on.
TEST_F(FactoryReset, ShowsTheThreeScreensErasesKeepsTheCountersAndAsksForTheReboot)
{
    term->key(kHoldPress);
    server->advance(11000);
    take_frames();
    const long long released_at = server->now();
    term->key(kHoldRelease);
    EXPECT_EQ(server->now(), released_at + 4000);
    server->settle();

    const std::vector<emu::Frame> shown = take_frames();
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_TRUE(test::frame_matches_golden(shown[1], "display_factory_reset"));
    EXPECT_TRUE(test::frame_matches_golden(shown[2], "reset_success"));
    EXPECT_TRUE(test::frame_matches_golden(shown[3], "reset_reboot"));

    EXPECT_EQ(std::strlen(kCounters), 47u);
    EXPECT_EQ(term->read_registry_entry("dev/syscfg", "syscfg"), kCounters);
    EXPECT_TRUE(read_file(partition(5)) == erased_with_counters());
    EXPECT_TRUE(read_file(partition(6)) == std::string(kPartition, '\0'));
    EXPECT_TRUE(read_file(partition(7)) == std::string(kPartition, '\0'));
    ASSERT_TRUE(test::wait_until([&] { return !term->service_requests().empty(); }));
    EXPECT_EQ(term->service_requests(), std::vector<std::string>{"start reboot"});

    EXPECT_THAT(server->output(), HasSubstr("tv2.tv_sec 11, tv1.tv_sec 0\nfactory reset\n"
                                            "!!!!!!  reset system config !!!!!!!!!!!\nReset success\n"));
    EXPECT_EQ(client->wait_packets(1), (std::vector<test::Packet>{{'K', "h"}}));
}

// A reset cut just after its first write, the counters' journal: settings
// and user data still look whole, yet the next start of the server finishes
// the reset with its three screens and asks for the reboot.
TEST(FactoryResetBrokenOff, IsFinishedAtTheNextStart)
{
    emu::Terminal term;
    for (int i : {6, 7})
        std::ofstream(term.path("dev/fla" + std::to_string(i)), std::ios::binary | std::ios::trunc)
            << std::string(64 * 4096, static_cast<char>(i));
    term.write_settings(
        {{"SIP_LOCAL_PHONE_NUM", "2000"}, {"UPTIME_COUNTER", "12345"}, {"BOOT_CYCLE_COUNTER", "67"}});
    reset_cut_after(term, 1);
    ASSERT_EQ(read_file(term.path("dev/fla6")), std::string(64 * 4096, 6));

    std::mutex mutex;
    std::vector<emu::Frame> frames;
    term.on_event([&](const emu::Event &event) {
        if (event.kind != emu::Event::Frame)
            return;
        emu::Frame frame = term.panel().frame;
        std::lock_guard lock(mutex);
        frames.push_back(frame);
    });
    test::ServerProcess server(term);
    ASSERT_TRUE(test::wait_until([&] { return !term.service_requests().empty(); })) << server.output();
    server.settle();  // the journal is cleared after the request
    EXPECT_EQ(term.service_requests(), std::vector<std::string>{"start reboot"});
    EXPECT_THAT(server.output(), HasSubstr("factory reset broken off: finishing it\n"
                                           "!!!!!!  reset system config !!!!!!!!!!!\nReset success\n"));
    {
        std::lock_guard lock(mutex);
        ASSERT_GE(frames.size(), 3u);
        const size_t n = frames.size();
        EXPECT_TRUE(test::frame_matches_golden(frames[n - 3], "display_factory_reset"));
        EXPECT_TRUE(test::frame_matches_golden(frames[n - 2], "reset_success"));
        EXPECT_TRUE(test::frame_matches_golden(frames[n - 1], "reset_reboot"));
    }
    EXPECT_EQ(term.read_registry_entry("dev/syscfg", "syscfg"), kCounters);
    const std::string fla5 = read_file(term.path("dev/fla5"));
    EXPECT_EQ(fla5.size(), 64u * 4096);
    EXPECT_EQ(fla5.find_first_not_of('\0', 4096), std::string::npos) << "beyond the registry's block";
    for (int i : {6, 7})
        EXPECT_TRUE(read_file(term.path("dev/fla" + std::to_string(i))) == std::string(64 * 4096, '\0')) << i;

    // The next start after the reboot finds nothing to finish.
    server.stop();
    test::ServerProcess next(term);
    EXPECT_TRUE(next.connect()->connected());
    next.settle();
    EXPECT_EQ(next.output().find("factory reset"), std::string::npos) << next.output();
}

// The reset's screens shown and the reboot not requested yet (nobody reads
// tmp/svcctl, as in the four seconds before the request), then the server
// killed: the next start shows "Reboot." and asks for it, and the start
// after that does nothing more.
TEST(FactoryResetKilled, BeforeItsRebootRequestIsRequestedAtTheNextStart)
{
    emu::TerminalOptions options;
    options.service_controller = false;
    emu::Terminal term(options);
    term.write_settings(
        {{"SIP_LOCAL_PHONE_NUM", "2000"}, {"UPTIME_COUNTER", "12345"}, {"BOOT_CYCLE_COUNTER", "67"}});
    {
        test::ServerProcess server(term);
        const auto client = server.connect();  // keys go nowhere without a client
        server.settle();
        term.key(kHoldPress);
        server.advance(11000);
        term.key(kHoldRelease);
        server.settle();
        ASSERT_THAT(server.output(), HasSubstr("Reset success\n"));
        ASSERT_EQ(kill(server.pid(), SIGKILL), 0);
        server.stop();
    }

    const int reader = open(term.path("tmp/svcctl").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const auto requests = [&] {
        char buf[64];
        const ssize_t n = read(reader, buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    };
    std::mutex mutex;
    emu::Frame last;
    term.on_event([&](const emu::Event &event) {
        if (event.kind != emu::Event::Frame)
            return;
        emu::Frame frame = term.panel().frame;
        std::lock_guard lock(mutex);
        last = frame;
    });
    {
        test::ServerProcess next(term);
        next.settle();
        EXPECT_EQ(requests(), "start reboot");
        EXPECT_THAT(next.output(), HasSubstr("factory reset done, reboot not requested: requesting it\n"));
        EXPECT_EQ(next.output().find("reset system config"), std::string::npos) << "nothing erased again";
        std::lock_guard lock(mutex);
        EXPECT_TRUE(test::frame_matches_golden(last, "reset_reboot"));
    }
    EXPECT_EQ(term.read_registry_entry("dev/syscfg", "syscfg"), kCounters);
    EXPECT_EQ(read_file(term.path("dev/fla5")).find_first_not_of('\0', 4096), std::string::npos)
        << "the journal is cleared";

    test::ServerProcess after(term);
    after.settle();
    EXPECT_EQ(after.output().find("factory reset"), std::string::npos) << after.output();
    EXPECT_EQ(requests(), "");
    close(reader);
}

}  // namespace
