// SPDX-License-Identifier: GPL-2.0-only
// The factory reset cut by a power failure at every device write it makes,
// and at torn lengths within the blocks that carry the counters, followed by
// a restart on the same root. Whatever the cut, the two counters survive,
// and the terminal is either as it was before the reset or wholly reset,
// with the reboot requested when the restart had to finish the reset.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "display/vk_window.h"
#include "display/window.h"
#include "emu/terminal.h"
#include "storage/reset.h"
#include "storage_test.h"
#include "support/harness.h"

namespace {

using namespace storage_test;

constexpr long long BLOCK = 4096;
constexpr long long PARTITION = 64 * BLOCK;
constexpr long long JOURNAL = PARTITION - BLOCK;  // fla5's last block
const char counters[] = "UPTIME_COUNTER=\"12345\"\nBOOT_CYCLE_COUNTER=\"67\"\n";
// The journal's magic, digest and length, then the record: a journal write
// torn short of this is no journal. The clearing's first write keeps the
// magic: torn within it, it leaves the journal whole.
constexpr long long magic_bytes = 16;
constexpr long long journal_bytes = 36 + sizeof counters - 1;
const long long torn_lengths[] = {0, 4, 16, 256, 512, 1023, 1024, 2048, 4095};

// The power cut as the device layer sees it: the writes before write `at`
// go through, write `at` takes `torn` bytes, and nothing after it reaches a
// device. at < 0: no cut. Syncs never reach the system: the test's files
// need no flush, and each costs a flush of the whole machine.
struct power_cut {
    long long at = -1;
    long long torn = 0;
    long long writes = 0;  // writes seen so far
};
power_cut cut;

long long cut_power(const dev_trace_event *event)
{
    if (strcmp(event->call, "sync") == 0)
        return 0;
    const long long n = cut.writes++;
    if (cut.at < 0 || n < cut.at)
        return -1;
    return n == cut.at ? cut.torn : 0;
}

// One write of the uncut reset.
struct planned_write {
    std::string device;
    long long position;
};

enum class outcome {
    as_before,            // the reset never took hold
    finished_at_restart,  // the restart found its journal and did it again
    finished_before_cut,  // the journal was already cleared
};

class PowerCut : public ::testing::Test {
protected:
    std::unique_ptr<emu::Terminal> term;
    std::string before[3];  // fla5, fla6, fla7 before the reset
    int reader = -1;        // our end of tmp/svcctl

    // fla5 holds the settings in its registry and non-zero bytes everywhere
    // else; fla6 and fla7 hold non-zero bytes.
    void SetUp() override
    {
        term = terminal_with_partitions(
            PARTITION,
            {{"SIP_LOCAL_PHONE_NUM", "2000"}, {"UPTIME_COUNTER", "12345"}, {"BOOT_CYCLE_COUNTER", "67"}});
        for (int i = 0; i < 3; i++)
            before[i] = read_file(partition(i));
        reader = open(term->path("tmp/svcctl").c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        start_framework(term->root());
        vk_windows_init();
        dev_set_fault(cut_power);
    }

    void TearDown() override
    {
        dev_set_fault(nullptr);
        dev_set_trace(nullptr);
        close(reader);
        app_reset();
        term.reset();
    }

    std::string partition(int i) const { return term->path("dev/fla" + std::to_string(5 + i)); }

    std::string requests_received() { return storage_test::requests_received(reader); }

    // A fresh framework on the same root: what a new process starts with.
    void restart_framework()
    {
        app_reset();
        start_framework(term->root());
    }

    // Every write of the reset run to its end.
    std::vector<planned_write> plan()
    {
        start_trace();
        cut = {};
        {
            test::OutputCapture quiet;
            reset_syscfg();
        }
        dev_set_trace(nullptr);
        EXPECT_EQ(requests_received(), "start reboot");
        std::vector<planned_write> writes;
        for (const traced_call &c : trace_log())
            if (c.call == "write")
                writes.push_back({c.device, c.position});
        return writes;
    }

    // The terminal as it was, then the reset cut at write `at`.
    void cut_reset(long long at, long long torn)
    {
        for (int i = 0; i < 3; i++)
            write_file(partition(i), before[i]);
        restart_framework();
        test::OutputCapture quiet;
        cut = {at, torn, 0};
        reset_syscfg();
    }

    // The start-up's completion on a fresh framework, cut at write `at` of
    // its own (or not at all). Returns whether it found a reset to finish.
    bool restart(long long at = -1)
    {
        restart_framework();
        test::OutputCapture quiet;
        cut = {at, 0, 0};
        const bool resumed = reset_resume() == 1;
        cut = {};
        return resumed;
    }

    static std::string setting(const char *name)
    {
        const char *value = getsyscfg(name);
        return value ? value : "(none)";
    }

    void expect_outcome(outcome expected, bool resumed)
    {
        EXPECT_EQ(setting("UPTIME_COUNTER"), "12345");
        EXPECT_EQ(setting("BOOT_CYCLE_COUNTER"), "67");
        EXPECT_EQ(resumed, expected == outcome::finished_at_restart);
        EXPECT_EQ(requests_received(), resumed ? "start reboot" : "");

        const std::string fla5 = read_file(partition(0));
        if (expected == outcome::as_before) {
            // Only the journal block may differ, with a torn journal in it.
            EXPECT_TRUE(fla5.compare(0, JOURNAL, before[0], 0, JOURNAL) == 0)
                << "fla5 before its journal block";
            EXPECT_EQ(fla5.size(), before[0].size());
            EXPECT_TRUE(read_file(partition(1)) == before[1]) << "fla6";
            EXPECT_TRUE(read_file(partition(2)) == before[2]) << "fla7";
            EXPECT_EQ(setting("SIP_LOCAL_PHONE_NUM"), "2000");
        } else {
            EXPECT_TRUE(fla5 == erased_with_counters(counters, PARTITION)) << "fla5";
            EXPECT_TRUE(read_file(partition(1)) == std::string(PARTITION, '\0')) << "fla6";
            EXPECT_TRUE(read_file(partition(2)) == std::string(PARTITION, '\0')) << "fla7";
        }
    }
};

TEST_F(PowerCut, AtEveryWriteTheCountersSurviveAndTheResetIsUndoneOrFinished)
{
    const std::vector<planned_write> writes = plan();
    // fla5's first write is the journal; its last two clear it.
    std::vector<long long> at_journal;
    for (size_t i = 0; i < writes.size(); i++)
        if (writes[i].device == "fla5" && writes[i].position == JOURNAL)
            at_journal.push_back(static_cast<long long>(i));
    ASSERT_EQ(at_journal.size(), 3u);
    const long long journal_written = at_journal[0], journal_cleared = at_journal[1];
    ASSERT_EQ(writes.size(), 199u)
        << "3 frames, the journal, 63 + 64 + 64 erase blocks, the registry block, two "
           "writes to clear the journal, the reboot request";

    for (long long at = 0; at < static_cast<long long>(writes.size()); at++) {
        const planned_write &w = writes[at];
        // The blocks that carry the counters or their journal are also torn.
        const bool counter_block = w.device == "fla5" && (w.position == 0 || w.position == JOURNAL);
        for (long long torn : torn_lengths) {
            if (torn > 0 && !counter_block)
                break;
            SCOPED_TRACE("cut at write " + std::to_string(at) + " (" + w.device + " at " +
                         std::to_string(w.position) + "), " + std::to_string(torn) + " bytes taken");
            const bool journal_whole =
                at > journal_written || (at == journal_written && torn >= journal_bytes);
            const bool journal_gone = at > journal_cleared || (at == journal_cleared && torn > magic_bytes);
            const outcome expected = !journal_whole ? outcome::as_before
                                     : journal_gone ? outcome::finished_before_cut
                                                    : outcome::finished_at_restart;
            cut_reset(at, torn);
            expect_outcome(expected, restart());
            if (HasFailure())
                return;
        }
    }
}

// A restart cut while it finishes the reset leaves it to the next one.
TEST_F(PowerCut, ARestartCutWhileFinishingTheResetLeavesItToTheNext)
{
    cut_reset(100, 0);         // in the middle of fla6's erase
    EXPECT_TRUE(restart(30));  // in the middle of fla5's: the registry is gone again
    EXPECT_EQ(requests_received(), "");
    expect_outcome(outcome::finished_at_restart, restart());
}

}  // namespace
