// SPDX-License-Identifier: GPL-2.0-only
// The factory reset in-process on an emulated terminal: what it erases and
// keeps, the order of its device traffic and screens on the virtual clock,
// what it prints, and the reboot request on the service channel.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <memory>
#include <regex>
#include <unistd.h>

#include "display/vk_window.h"
#include "display/window.h"
#include "emu/terminal.h"
#include "storage/reset.h"
#include "storage_test.h"
#include "support/harness.h"

namespace {

using namespace storage_test;
using settings_list = std::vector<std::pair<std::string, std::string>>;

constexpr long long PARTITION = 16 * 4096;
const char *const partitions[] = {"fla5", "fla6", "fla7"};
const char counters_12345_67[] = "UPTIME_COUNTER=\"12345\"\nBOOT_CYCLE_COUNTER=\"67\"\n";

std::vector<std::string> &frames()
{
    static std::vector<std::string> sent;
    return sent;
}

// Every call, and a copy of each frame as it goes to the display.
void record_with_frames(const dev_trace_event *event)
{
    record_call(event);
    if (strcmp(event->call, "write") == 0 && event->count == FRAME_BYTES)
        frames().emplace_back(reinterpret_cast<const char *>(shadow_fb), FRAME_BYTES);
}

// The device traffic as one token per partition session ("fla5 erase": zero
// blocks until a write takes nothing; "fla5 write"), per sync and per frame
// with its time since t0. Sessions that only read (settings lookups) are
// left out.
std::vector<std::string> device_story(long long t0)
{
    struct session {
        size_t token;
        bool reads = false;
        bool writes = false;
        bool blocks_only = true;
        long long last_result = -1;
    };
    std::vector<std::string> tokens;
    std::map<std::string, session> open;  // by device name
    for (const traced_call &c : trace_log()) {
        if (c.call == "open" && c.result >= 0) {
            tokens.push_back(c.device);
            open[c.device] = {tokens.size() - 1};
        } else if (c.call == "sync") {
            tokens.push_back("sync");
        } else if (c.call == "write" && c.count == FRAME_BYTES) {
            tokens.push_back("frame@" + std::to_string(c.now_ms - t0));
        } else if (auto it = open.find(c.device); it != open.end()) {
            session &s = it->second;
            s.reads |= c.call == "read";
            if (c.call == "write") {
                s.writes = true;
                s.blocks_only &= c.count == 4096;
                s.last_result = c.result;
            }
            if (c.call == "close") {
                const bool erase = s.writes && !s.reads && s.blocks_only && s.last_result == 0;
                tokens[s.token] += !s.writes ? " read" : erase ? " erase" : " write";
                open.erase(it);
            }
        }
    }
    std::erase_if(tokens, [](const std::string &t) { return t.ends_with(" read"); });
    return tokens;
}

// What fla5 holds after the reset: zeros, the default table sealed with the
// record's length, and the record at 768.
std::string erased_with_counters(const std::string &record)
{
    std::vector<reg_entry> table = default_entries;
    table[1].length = static_cast<int>(record.size());
    const reg_header header = sealed(table);
    std::string image(PARTITION, '\0');
    image.replace(0, sizeof header, reinterpret_cast<const char *>(&header), sizeof header);
    image.replace(768, record.size(), record);
    return image;
}

class ResetTest : public ::testing::Test {
protected:
    std::unique_ptr<emu::Terminal> term;
    int reader = -1;  // our end of tmp/svcctl

    // A terminal whose partitions hold non-zero bytes and whose settings are
    // seeded, with the framework and the display started on it.
    void start(const settings_list &settings)
    {
        emu::TerminalOptions options;
        options.service_controller = false;
        options.seed_registry = false;
        options.partition_size = PARTITION;
        term = std::make_unique<emu::Terminal>(options);
        for (int i = 0; i < 3; i++)
            write_file(partition(partitions[i]), pattern(PARTITION, i + 1));
        term->write_settings(settings);
        start_framework(term->root());
        vk_windows_init();
    }

    void TearDown() override
    {
        dev_set_trace(nullptr);
        if (reader >= 0)
            close(reader);
        app_reset();
        term.reset();
    }

    std::string partition(const std::string &name) const { return term->path("dev/" + name); }

    void open_reader()
    {
        reader = open(term->path("tmp/svcctl").c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
    }

    std::string requests_received()
    {
        char buf[256];
        const ssize_t n = read(reader, buf, sizeof buf);
        return n > 0 ? std::string(buf, n) : "";
    }

    struct reset_run {
        int result;
        std::string out;
        std::string err;
        std::vector<std::string> story;  // device_story from the start of the run
    };

    // Runs the whole reset with output captured and the traffic recorded.
    reset_run run_reset()
    {
        frames().clear();
        trace_log().clear();
        const long long t0 = app_now_ms();
        dev_set_trace(record_with_frames);
        test::OutputCapture capture;
        const int result = reset_syscfg();
        dev_set_trace(nullptr);
        return {result, capture.out(), capture.err(), device_story(t0)};
    }
};

const settings_list seeded = {
    {"SIP_LOCAL_PHONE_NUM", "2000"}, {"UPTIME_COUNTER", "12345"}, {"BOOT_CYCLE_COUNTER", "67"}};

TEST_F(ResetTest, ErasesKeepsTheCountersAndRequestsTheReboot)
{
    start(seeded);
    open_reader();
    const reset_run run = run_reset();

    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.out, "!!!!!!  reset system config !!!!!!!!!!!\nReset success\n");
    EXPECT_EQ(run.err, "");
    // fla5 is erased and synced before the counters go in; fla6 and fla7
    // follow. The first two screens come at once, the last after 4 s.
    EXPECT_EQ(run.story, (std::vector<std::string>{"frame@0", "fla5 erase", "sync", "fla5 write", "sync",
                                                   "sync", "sync", "fla6 erase", "sync", "fla7 erase", "sync",
                                                   "frame@0", "frame@4000", "svcctl write"}));
    ASSERT_EQ(frames().size(), 3u);
    EXPECT_NE(frames()[0], frames()[1]);
    EXPECT_NE(frames()[1], frames()[2]);

    EXPECT_EQ(strlen(counters_12345_67), 47u);
    EXPECT_TRUE(read_file(partition("fla5")) == erased_with_counters(counters_12345_67));
    EXPECT_EQ(term->read_registry_entry("dev/syscfg", "syscfg"), counters_12345_67);
    EXPECT_TRUE(read_file(partition("fla6")) == std::string(PARTITION, '\0'));
    EXPECT_TRUE(read_file(partition("fla7")) == std::string(PARTITION, '\0'));
    EXPECT_EQ(requests_received(), "start reboot");
}

TEST_F(ResetTest, MissingPartitionStopsTheEraseButTheRebootIsStillRequested)
{
    start(seeded);
    open_reader();
    std::filesystem::remove(partition("fla6"));
    const std::string fla7 = read_file(partition("fla7"));
    const reset_run run = run_reset();

    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.out, "!!!!!!  reset system config !!!!!!!!!!!\n RESET syscfg fail !!!! \n ");
    EXPECT_EQ(run.err, "cannot open /dev/fla6: No such file or directory\n");
    EXPECT_EQ(run.story, (std::vector<std::string>{"frame@0", "fla5 erase", "sync", "fla5 write", "sync",
                                                   "sync", "sync", "frame@0", "frame@4000", "svcctl write"}));
    EXPECT_TRUE(read_file(partition("fla5")) == erased_with_counters(counters_12345_67));
    EXPECT_TRUE(read_file(partition("fla7")) == fla7);
    EXPECT_EQ(requests_received(), "start reboot");
}

TEST_F(ResetTest, CountersWithoutValuesAreStoredEmpty)
{
    start({{"SIP_LOCAL_PHONE_NUM", "2000"}});
    EXPECT_EQ(reset(), 0);
    EXPECT_EQ(term->read_registry_entry("dev/syscfg", "syscfg"),
              "UPTIME_COUNTER=\"\"\nBOOT_CYCLE_COUNTER=\"\"\n");
}

TEST_F(ResetTest, FailedCounterSaveDoesNotStopTheReset)
{
    start(seeded);
    std::filesystem::remove(partition("syscfg"));
    std::filesystem::create_symlink("missing", partition("syscfg"));
    test::OutputCapture capture;
    EXPECT_EQ(reset(), 0);

    // The registry's own message, then the reset's.
    const std::string err = capture.err();
    EXPECT_TRUE(std::regex_search(err, std::regex("registry:[0-9]+: cannot open device /dev/syscfg: "
                                                  "No such file or directory\nreset:[0-9]+:Save "
                                                  "counter error\\.\n$")))
        << err;
    EXPECT_TRUE(read_file(partition("fla6")) == std::string(PARTITION, '\0'));
    EXPECT_TRUE(read_file(partition("fla7")) == std::string(PARTITION, '\0'));
}

TEST_F(ResetTest, RebootRequestWithoutAReaderFailsSilently)
{
    start(seeded);
    test::OutputCapture capture;
    EXPECT_EQ(reboot_device(), -1);
    EXPECT_EQ(capture.out() + capture.err(), "");
}

TEST_F(ResetTest, RebootRequestThatCannotBeWrittenIsReportedAndClosed)
{
    start(seeded);
    open_reader();
    // Fill the channel so the non-blocking write fails.
    const int filler = open(term->path("tmp/svcctl").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'x');
    for (size_t n : {4096, 1})
        while (write(filler, block.data(), n) > 0) {
        }
    close(filler);

    start_trace();
    test::OutputCapture capture;
    EXPECT_EQ(reboot_device(), -1);
    EXPECT_EQ(capture.err(), "write occured error\n");
    dev_set_trace(nullptr);
    EXPECT_EQ(count_calls("open"), 1);
    EXPECT_EQ(count_calls("close"), 1);
}

}  // namespace
