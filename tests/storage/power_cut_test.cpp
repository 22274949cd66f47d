// SPDX-License-Identifier: GPL-2.0-only
// The factory reset cut by a power failure at every device write it makes,
// and at torn lengths within the blocks that carry the counters, followed by
// a restart on the same root; and killed after any write of its own or of a
// start that finishes it. Whatever the cut, the two counters survive, the
// terminal is either as it was before the reset or wholly reset, and once the
// reset has taken hold the reboot is requested: before the cut, or by the
// start after it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <unistd.h>

#include "core/factory_reset.h"
#include "display/vk_window.h"
#include "display/window.h"
#include "emu/terminal.h"
#include "storage_test.h"
#include "support/harness.h"

namespace {

using namespace storage_test;

constexpr long long BLOCK = 4096;
const char counters[] = "UPTIME_COUNTER=\"12345\"\nBOOT_CYCLE_COUNTER=\"67\"\n";
// The journal's magic, digest and length, then the record: a journal write
// torn short of this is no journal. Its phase lies in bytes 1060 to 1075: a
// rewrite into the last phase torn short of its end leaves the journal in
// the erase. The clearing's first write keeps the magic: torn within it, it
// leaves the journal whole.
constexpr long long magic_bytes = 16;
constexpr long long journal_bytes = 36 + sizeof counters - 1;
constexpr long long phase_end = 1076;
const long long torn_lengths[] = {0, 4, 16, 256, 512, 1023, 1024, 1068, 2048, 4095};

// The power cut as the device layer sees it: the writes before write `at`
// go through, write `at` takes `torn` bytes, and nothing after it reaches a
// device. at < 0: no cut. Syncs never reach the system: the test's files
// need no flush, and each costs a flush of the whole machine. A kill after a
// write is the cut at the next one taking nothing.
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

// One write of an uncut run.
struct planned_write {
    std::string device;
    long long position;
};

enum class journal_state { none, erasing, reboot_pending };

// The first line of a start's output: what it found to do.
std::string first_line(const std::string &out) { return out.substr(0, out.find('\n') + 1); }

// Where an uncut run makes the writes that count, as indexes into its
// writes; -1 for one it does not make.
struct run_marks {
    long long sealed = -1;   // the journal, sealed in its erase phase
    long long pending = -1;  // the journal rewritten as owing the reboot
    long long request = -1;  // "start reboot"
    long long cleared = -1;  // the clearing's first write

    run_marks(const std::vector<planned_write> &writes, long long journal)
    {
        std::vector<long long> before_request, after_request;
        for (size_t i = 0; i < writes.size(); i++) {
            if (writes[i].device == "svcctl")
                request = static_cast<long long>(i);
            else if (writes[i].device == "fla5" && writes[i].position == journal)
                (request < 0 ? before_request : after_request).push_back(static_cast<long long>(i));
        }
        if (before_request.size() == 2) {
            sealed = before_request[0];
            pending = before_request[1];
        }
        if (!after_request.empty())
            cleared = after_request[0];
    }

    // Whether a run cut at write `at` with `torn` bytes taken got `enough`
    // bytes of write `write` onto the flash.
    static bool reached(long long write, long long enough, long long at, long long torn)
    {
        return write >= 0 && (at > write || (at == write && torn >= enough));
    }

    // What the journal says after such a cut of a run that found it in state
    // `before`. A rewrite of the same journal leaves it as it was wherever
    // it is torn.
    journal_state left(journal_state before, long long at, long long torn) const
    {
        if (reached(cleared, magic_bytes + 1, at, torn))
            return journal_state::none;
        if (reached(pending, phase_end, at, torn))
            return journal_state::reboot_pending;
        if (reached(sealed, journal_bytes, at, torn))
            return journal_state::erasing;
        return before;
    }
};

class PowerCut : public ::testing::Test {
protected:
    const long long size;     // of each partition
    const long long journal;  // fla5's last block
    std::unique_ptr<emu::Terminal> term;
    std::string before[3];  // fla5, fla6, fla7 before the reset
    int reader = -1;        // our end of tmp/svcctl

    explicit PowerCut(long long partition = 64 * BLOCK) : size(partition), journal(partition - BLOCK) {}

    // fla5 holds the settings in its registry and non-zero bytes everywhere
    // else; fla6 and fla7 hold non-zero bytes.
    void SetUp() override
    {
        term = terminal_with_partitions(
            size,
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

    // The terminal as it was before the reset.
    void restore()
    {
        for (int i = 0; i < 3; i++)
            write_file(partition(i), before[i]);
    }

    // run in a fresh process cut at write `at` (or not at all); what it
    // printed on standard output.
    std::string run_cut(const std::function<void()> &run, long long at, long long torn = 0)
    {
        restart_framework();
        test::OutputCapture quiet;
        cut = {at, torn, 0};
        run();
        cut = {};
        return quiet.out();
    }

    // Every write of run to its end, from the state it finds now, which is
    // left as it was.
    std::vector<planned_write> plan(const std::function<void()> &run)
    {
        std::string now[3];
        for (int i = 0; i < 3; i++)
            now[i] = read_file(partition(i));
        start_trace();
        run_cut(run, -1);
        dev_set_trace(nullptr);
        EXPECT_EQ(requests_received(), "start reboot");
        for (int i = 0; i < 3; i++)
            write_file(partition(i), now[i]);
        std::vector<planned_write> writes;
        for (const traced_call &c : trace_log())
            if (c.call == "write")
                writes.push_back({c.device, c.position});
        return writes;
    }

    static std::string setting(const char *name)
    {
        const char *value = getsyscfg(name);
        return value ? value : "(none)";
    }

    // The partitions as before the reset (apart from fla5's journal block,
    // which may hold a torn journal), or wholly reset; the counters either way.
    void expect_terminal(bool reset_took_hold)
    {
        EXPECT_EQ(setting("UPTIME_COUNTER"), "12345");
        EXPECT_EQ(setting("BOOT_CYCLE_COUNTER"), "67");
        const std::string fla5 = read_file(partition(0));
        if (!reset_took_hold) {
            EXPECT_TRUE(fla5.compare(0, journal, before[0], 0, journal) == 0)
                << "fla5 before its journal block";
            EXPECT_EQ(fla5.size(), before[0].size());
            EXPECT_TRUE(read_file(partition(1)) == before[1]) << "fla6";
            EXPECT_TRUE(read_file(partition(2)) == before[2]) << "fla7";
            EXPECT_EQ(setting("SIP_LOCAL_PHONE_NUM"), "2000");
        } else {
            EXPECT_TRUE(fla5 == erased_with_counters(counters, size)) << "fla5";
            EXPECT_TRUE(read_file(partition(1)) == std::string(size, '\0')) << "fla6";
            EXPECT_TRUE(read_file(partition(2)) == std::string(size, '\0')) << "fla7";
        }
    }

    // The start after a run with marks m, which found the journal in state
    // `found`, was cut at (at, torn): it finishes the reset, only asks for
    // the reboot, or does nothing, as the journal says. The reboot is
    // requested by the run before its cut, or by this start, or both when the
    // cut came between the request and the journal's clearing.
    void expect_next_start(const run_marks &m, journal_state found, long long at, long long torn)
    {
        static const std::map<journal_state, std::string> said = {
            {journal_state::none, ""},
            {journal_state::erasing, "factory reset broken off: finishing it\n"},
            {journal_state::reboot_pending, "factory reset done, reboot not requested: requesting it\n"},
        };
        const journal_state left = m.left(found, at, torn);
        const bool took_hold =
            found != journal_state::none || run_marks::reached(m.sealed, journal_bytes, at, torn);
        const bool sent_before = m.request >= 0 && at > m.request;

        const std::string out = run_cut(reset_resume, -1);
        EXPECT_EQ(first_line(out), said.at(left)) << out;
        const std::string requests = requests_received();
        if (took_hold) {
            EXPECT_NE(requests, "") << "the reboot was lost";
        }
        EXPECT_EQ(requests, std::string(sent_before ? "start reboot" : "") +
                                (left != journal_state::none ? "start reboot" : ""));
        expect_terminal(took_hold);
    }
};

TEST_F(PowerCut, AtEveryWriteTheCountersSurviveAndTheResetIsUndoneOrFinished)
{
    const std::vector<planned_write> writes = plan(reset_syscfg);
    ASSERT_EQ(writes.size(), 200u)
        << "3 frames, the journal, 63 + 64 + 64 erase blocks, the registry block, the journal "
           "owing the reboot, the reboot request, two writes to clear the journal";
    const run_marks marks(writes, journal);
    ASSERT_LT(marks.sealed, marks.pending);
    ASSERT_LT(marks.pending, marks.request);
    ASSERT_EQ(marks.cleared, marks.request + 1);

    for (long long at = 0; at < static_cast<long long>(writes.size()); at++) {
        const planned_write &w = writes[at];
        // The blocks that carry the counters or their journal are also torn.
        const bool counter_block = w.device == "fla5" && (w.position == 0 || w.position == journal);
        for (long long torn : torn_lengths) {
            if (torn > 0 && !counter_block)
                break;
            SCOPED_TRACE("cut at write " + std::to_string(at) + " (" + w.device + " at " +
                         std::to_string(w.position) + "), " + std::to_string(torn) + " bytes taken");
            restore();
            run_cut(reset_syscfg, at, torn);
            expect_next_start(marks, journal_state::none, at, torn);
            if (HasFailure())
                return;
        }
    }
}

// A restart cut while it finishes the reset leaves it to the next one.
TEST_F(PowerCut, ARestartCutWhileFinishingTheResetLeavesItToTheNext)
{
    run_cut(reset_syscfg, 100);  // in the middle of fla6's erase
    // In the middle of fla5's: the registry is gone again.
    EXPECT_EQ(first_line(run_cut(reset_resume, 30)), "factory reset broken off: finishing it\n");
    EXPECT_EQ(requests_received(), "");
    EXPECT_EQ(first_line(run_cut(reset_resume, -1)), "factory reset broken off: finishing it\n");
    EXPECT_EQ(requests_received(), "start reboot");
    expect_terminal(true);
}

// Smaller partitions: every kill is followed by whole resets.
class KilledReset : public PowerCut {
protected:
    KilledReset() : PowerCut(16 * BLOCK) {}
};

// A kill (a crash, the watchdog, SIGKILL at shutdown) after any write of the
// reset from the keypad, of a start that finishes a reset, or of a start that
// only asks for the reboot: every write before it whole, nothing after it.
// The start after it requests the reboot whenever the kill came after the
// journal was sealed and before the request was written.
TEST_F(KilledReset, AfterAnyWriteTheNextStartRequestsTheRebootTheResetOwes)
{
    const run_marks key_marks(plan(reset_syscfg), journal);
    const struct {
        const char *name;
        long long left_at;  // the reset from the keypad cut there first (-1: no reset before)
        journal_state found;
        std::function<void()> run;
    } cases[] = {
        {"the reset from the keypad", -1, journal_state::none, reset_syscfg},
        {"a start finishing a reset broken off in its erase", key_marks.sealed + 20, journal_state::erasing,
         reset_resume},
        {"a start asking for the reboot a reset owes", key_marks.request, journal_state::reboot_pending,
         reset_resume},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto set_up = [&] {
            restore();
            if (c.left_at >= 0)
                run_cut(reset_syscfg, c.left_at);
        };
        set_up();
        const std::vector<planned_write> writes = plan(c.run);
        const run_marks marks(writes, journal);
        for (long long at = 0; at <= static_cast<long long>(writes.size()); at++) {
            SCOPED_TRACE("killed after " + std::to_string(at) + " of its " + std::to_string(writes.size()) +
                         " writes");
            set_up();
            run_cut(c.run, at);
            expect_next_start(marks, c.found, at, 0);
            if (HasFailure())
                return;
        }
    }
}

}  // namespace
