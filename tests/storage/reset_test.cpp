// SPDX-License-Identifier: GPL-2.0-only
// The factory reset in-process on an emulated terminal: what it erases and
// keeps, the order of its device traffic and screens on the virtual clock,
// what it prints, and the reboot request on the service channel.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "core/factory_reset.h"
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

// The device traffic as tokens: "fla5 0-14" for a run of block writes to
// consecutive blocks of one partition ("fla5 15" for one block), "sync",
// "frame@T" for a frame with its time since t0, "svcctl write".
std::vector<std::string> device_story(long long t0)
{
    std::vector<std::string> tokens;
    std::string run_device;
    long long run_first = -1, run_last = -1;
    const auto end_run = [&] {
        if (run_first >= 0)
            tokens.push_back(run_device + " " + std::to_string(run_first) +
                             (run_last > run_first ? "-" + std::to_string(run_last) : ""));
        run_first = -1;
    };
    for (const traced_call &c : trace_log()) {
        if (c.call == "sync") {
            end_run();
            tokens.push_back("sync");
        } else if (c.call == "write" && c.count == FRAME_BYTES) {
            end_run();
            tokens.push_back("frame@" + std::to_string(c.now_ms - t0));
        } else if (c.call == "write" && c.position < 0) {
            end_run();
            tokens.push_back(c.device + " write");
        } else if (c.call == "write") {
            const long long block = c.position / 4096;
            if (run_first < 0 || c.device != run_device || block != run_last + 1) {
                end_run();
                run_device = c.device;
                run_first = block;
            }
            run_last = block;
        }
    }
    end_run();
    return tokens;
}

class ResetTest : public ::testing::Test {
protected:
    std::unique_ptr<emu::Terminal> term;
    int reader = -1;  // our end of tmp/svcctl

    // A terminal whose partitions hold non-zero bytes and whose settings are
    // seeded, with the framework and the display started on it.
    void start(const settings_list &settings)
    {
        term = terminal_with_partitions(PARTITION, settings);
        start_framework(term->root());
        vk_windows_init();
    }

    void TearDown() override
    {
        dev_set_trace(nullptr);
        dev_set_fault(nullptr);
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

    std::string requests_received() { return storage_test::requests_received(reader); }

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
    // The counters go into the journal in fla5's last block first; fla5 is
    // erased around it and synced before the counters go into the registry;
    // fla6 and fla7 follow, each erased to its end and no further; then the
    // journal is rewritten as owing the reboot. The first two screens come at
    // once, the last after 4 s; only once the request is written is the
    // journal cleared, in two steps.
    EXPECT_EQ(run.story, (std::vector<std::string>{
                             "frame@0", "fla5 15", "sync",    "fla5 0-14", "sync",       "fla5 0",
                             "sync",    "sync",    "sync",    "fla6 0-15", "sync",       "fla7 0-15",
                             "sync",    "fla5 15", "sync",    "frame@0",   "frame@4000", "svcctl write",
                             "fla5 15", "sync",    "fla5 15", "sync"}));
    ASSERT_EQ(frames().size(), 3u);
    EXPECT_NE(frames()[0], frames()[1]);
    EXPECT_NE(frames()[1], frames()[2]);

    EXPECT_EQ(strlen(counters_12345_67), 47u);
    EXPECT_TRUE(read_file(partition("fla5")) == erased_with_counters(counters_12345_67, PARTITION));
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
    // The journal owes the reboot all the same, and is cleared once it is
    // requested: the reset has ended.
    EXPECT_EQ(run.story,
              (std::vector<std::string>{"frame@0", "fla5 15", "sync", "fla5 0-14", "sync", "fla5 0", "sync",
                                        "sync", "sync", "fla5 15", "sync", "frame@0", "frame@4000",
                                        "svcctl write", "fla5 15", "sync", "fla5 15", "sync"}));
    EXPECT_TRUE(read_file(partition("fla5")) == erased_with_counters(counters_12345_67, PARTITION));
    EXPECT_TRUE(read_file(partition("fla7")) == fla7);
    EXPECT_EQ(requests_received(), "start reboot");
}

// A safety net for the erase tests: were the erase unbounded, a growing file
// would fill the disk. Past this many writes nothing more gets through.
constexpr long long write_cap = 1000;
long long writes_let_through = 0;
long long cap_writes(const dev_trace_event *event)
{
    if (strcmp(event->call, "sync") == 0)
        return 0;  // nothing to flush in the test's files
    return ++writes_let_through > write_cap ? 0 : -1;
}

TEST_F(ResetTest, EraseStopsAtThePartitionsEndWhateverTheDeviceAnswers)
{
    start(seeded);
    const std::string outside = term->path("usr/grow");
    const std::string fla6 = partition("fla6");
    const struct {
        const char *name;
        std::function<void()> make;  // puts the device at dev/fla6
        const char *opened;          // the name the erase writes to
        long long writes;
        std::string file;  // the file that must come out all zeros, as long as it was
        long long size;
        const char *err;
    } cases[] = {
        {"/dev/null: no size, takes everything", [&] { std::filesystem::create_symlink("/dev/null", fla6); },
         "null", 64, "", 0, ""},
        {"a file that grows, linked from dev/",
         [&] {
             write_file(outside, pattern(5 * 4096 + 100, 9));
             std::filesystem::create_symlink(outside, fla6);
         },
         "grow", 6, outside, 5 * 4096 + 100, ""},
        {"a partition longer than 64 blocks", [&] { write_file(fla6, pattern(70 * 4096, 9)); }, "fla6", 70,
         fla6, 70 * 4096, ""},
        {"a FIFO nobody reads", [&] { ASSERT_EQ(mkfifo(fla6.c_str(), 0600), 0); }, "", 0, "", 0,
         "cannot open /dev/fla6: No such device or address\n"},
        {"a directory", [&] { std::filesystem::create_directory(fla6); }, "", 0, "", 0,
         "cannot open /dev/fla6: Is a directory\n"},
    };
    dev_set_fault(cap_writes);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(fla6);
        std::filesystem::remove(outside);
        c.make();
        writes_let_through = 0;
        start_trace();
        test::OutputCapture capture;
        const int result = reset();
        dev_set_trace(nullptr);

        EXPECT_EQ(result, c.err[0] ? -1 : 0);
        EXPECT_EQ(capture.err(), c.err);
        long long writes = 0;
        for (const traced_call &call : trace_log())
            writes += call.call == "write" && call.device == c.opened;
        EXPECT_EQ(writes, c.writes);
        if (!c.file.empty()) {
            EXPECT_TRUE(read_file(c.file) == std::string(c.size, '\0'));
        }
    }
}

// A short read of the registry's header is no system error: the message
// says the data ran out, not whatever errno an earlier call left.
TEST_F(ResetTest, Fla5ShorterThanABlockSaysSoAndKeepsNothing)
{
    start(seeded);
    write_file(partition("fla5"), pattern(1000, 5));
    test::OutputCapture capture;
    EXPECT_EQ(reset(), 0);

    const std::string err = capture.err();
    EXPECT_TRUE(
        std::regex_match(err, std::regex("reset:[0-9]+:No reset journal on /dev/fla5: a power cut now loses "
                                         "the counters\\.\n"
                                         "cannot read registry header: No data available\n"
                                         "reset:[0-9]+:Save counter error\\.\n")))
        << err;
    EXPECT_TRUE(read_file(partition("fla5")) == std::string(1000, '\0'));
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

// A reboot that could not be requested (no service controller yet, or a
// kill in the four seconds before the request) is owed: every start asks for
// it with the "Reboot." screen, and once it is written nothing is left.
TEST_F(ResetTest, RebootNotRequestedIsRequestedByTheNextStarts)
{
    start(seeded);
    const reset_run run = run_reset();
    EXPECT_EQ(run.result, -1);
    const std::vector<std::string> reset_frames = frames();
    ASSERT_EQ(reset_frames.size(), 3u);
    const std::string owed = read_file(partition("fla5"));
    EXPECT_FALSE(owed == erased_with_counters(counters_12345_67, PARTITION)) << "the journal owes the reboot";

    struct start_run {
        int result;
        std::string out;
        std::vector<std::string> story;
    };
    const auto next_start = [&] {
        app_reset();
        start_framework(term->root());
        frames().clear();
        trace_log().clear();
        const long long t0 = app_now_ms();
        dev_set_trace(record_with_frames);
        test::OutputCapture capture;
        const int result = reset_resume();
        dev_set_trace(nullptr);
        return start_run{result, capture.out(), device_story(t0)};
    };
    const std::string asks = "factory reset done, reboot not requested: requesting it\n";

    // Still nobody reads: the journal stays as it was.
    start_run s = next_start();
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.out, asks);
    EXPECT_EQ(s.story, (std::vector<std::string>{"frame@0"}));
    EXPECT_TRUE(read_file(partition("fla5")) == owed);

    open_reader();
    s = next_start();
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.out, asks);
    EXPECT_EQ(s.story,
              (std::vector<std::string>{"frame@0", "svcctl write", "fla5 15", "sync", "fla5 15", "sync"}));
    ASSERT_EQ(frames().size(), 1u);
    EXPECT_TRUE(frames()[0] == reset_frames[2]) << "the Reboot. screen";
    EXPECT_EQ(requests_received(), "start reboot");
    EXPECT_TRUE(read_file(partition("fla5")) == erased_with_counters(counters_12345_67, PARTITION));
    EXPECT_EQ(term->read_registry_entry("dev/syscfg", "syscfg"), counters_12345_67);

    s = next_start();
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.out, "");
    EXPECT_TRUE(s.story.empty());
    EXPECT_EQ(requests_received(), "");
}

// The request goes only to a FIFO or a socket at tmp/svcctl itself. A link
// there (to any file, or even to the service controller's FIFO), a regular
// file or a directory is refused with a message and left as it is; the
// reset is finished all the same and owes the reboot.
TEST_F(ResetTest, RebootRequestGoesOnlyToAFifoAtTheChannelsOwnPath)
{
    start(seeded);
    const std::string svcctl = term->path("tmp/svcctl");
    const std::string other = term->path("usr/other");
    const std::string link_refused = "reboot_device: /tmp/svcctl is a symbolic link: refused\n";
    const std::string kind_refused = "reboot_device: /tmp/svcctl is not a FIFO or a socket: refused\n";
    const struct {
        const char *name;
        std::function<void()> make;  // puts it at tmp/svcctl, with a reader on the FIFO if any
        std::string err;
        std::string untouched;  // a file that must keep its bytes
    } cases[] = {
        {"the FIFO with a reader", [&] { open_reader(); }, "", ""},
        {"a link to a regular file",
         [&] {
             std::filesystem::remove(svcctl);
             std::filesystem::create_symlink(other, svcctl);
         },
         link_refused, other},
        {"a link to a FIFO with a reader",
         [&] {
             std::filesystem::rename(svcctl, other);
             reader = open(other.c_str(), O_RDONLY | O_NONBLOCK);
             std::filesystem::create_symlink(other, svcctl);
         },
         link_refused, ""},
        {"a regular file",
         [&] {
             std::filesystem::remove(svcctl);
             write_file(svcctl, "the file's own bytes, longer than the request\n");
         },
         kind_refused, svcctl},
        {"a directory",
         [&] {
             std::filesystem::remove(svcctl);
             std::filesystem::create_directory(svcctl);
         },
         kind_refused, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (int i : {5, 6, 7})
            write_file(partition("fla" + std::to_string(i)), pattern(PARTITION, i));
        term->write_settings(seeded);
        write_file(other, "the file's own bytes, longer than the request\n");
        c.make();
        const reset_run run = run_reset();

        const bool refused = !c.err.empty();
        EXPECT_EQ(run.result, refused ? -1 : 0);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "!!!!!!  reset system config !!!!!!!!!!!\nReset success\n");
        if (!c.untouched.empty()) {
            EXPECT_EQ(read_file(c.untouched), "the file's own bytes, longer than the request\n");
        }
        EXPECT_EQ(requests_received(), refused ? "" : "start reboot");
        EXPECT_EQ(term->read_registry_entry("dev/syscfg", "syscfg"), counters_12345_67);
        EXPECT_TRUE(read_file(partition("fla6")) == std::string(PARTITION, '\0'));
        // Refused, the journal still owes the reboot.
        EXPECT_EQ(read_file(partition("fla5")) == erased_with_counters(counters_12345_67, PARTITION),
                  !refused);

        if (reader >= 0)
            close(reader);
        reader = -1;
        std::filesystem::remove_all(svcctl);
        std::filesystem::remove(other);
        ASSERT_EQ(mkfifo(svcctl.c_str(), 0600), 0);
    }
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
