// SPDX-License-Identifier: GPL-2.0-only
// Registry writes and reads on partition files: the bytes that reach the
// device, the block transfers and syncs, every failure with its message, and
// sealed headers whose sizes lie.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "storage/registry.h"
#include "storage_test.h"
#include "support/harness.h"

namespace {

using namespace storage_test;

// Runs the registry against ordinary files that stand for partitions, under a temporary root made
// afresh for each test. A test lays down background bytes, patches in a sealed header if it needs
// one, calls the read or write function, then compares the return value, the file's bytes and the
// recorded device calls. Three tests walk tables of cases inside one fixture, so a case must
// rebuild or tolerate what the previous one left. The trace log is shared state: it has to be
// started just before the call under test and read before the next start.
constexpr long long PARTITION = 16 * 4096;

// An entry whose data starts in block 2, at position 8256.
const std::vector<reg_entry> far_entries = {{"big", 8000, 0}, {"far", 9000, 0}};

class RegistryTest : public ::testing::Test {
protected:
    // The framework resolves device names below this directory, yet messages still say /dev/syscfg
    // without it, which is what the expected texts rely on.
    std::string root;

    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/stgXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root = dir;
        for (const char *sub : {"/dev", "/tmp", "/run"})
            std::filesystem::create_directories(root + sub);
        start_framework(root);
    }

    void TearDown() override
    {
        // Needed even though some tests switch the trace off themselves: ReadsCopyAtMostSizeBytes
        // leaves it running.
        dev_set_trace(nullptr);
        app_reset();
        std::filesystem::remove_all(root);
    }

    std::string device(const std::string &name) const { return root + "/dev/" + name; }

    // A partition of size bytes of background pattern, with table sealed at
    // base unless the table is empty (an erased device).
    void make_partition(const std::string &name, long long size, int base,
                        const std::vector<reg_entry> &table)
    {
        write_file(device(name), pattern(size, 7));
        // With an empty table the background pattern stays where the header would be, so no valid
        // header is found there.
        if (!table.empty()) {
            const reg_header header = sealed(table);
            patch_file(device(name), base, &header, sizeof header);
        }
    }
};

// The block transfers of the registry device as "r<pos> w<pos> ...",
// positions relative to base.
std::string block_sequence(int base)
{
    std::string out;
    // Only transfers of exactly one block count; opens, closes, syncs and transfers of other sizes
    // are skipped. Subtracting base lets hwinfo cases expect the same text as syscfg ones: a read
    // at base + 4096 becomes "r4096".
    for (const traced_call &c : trace_log())
        if ((c.call == "read" || c.call == "write") && c.count == REG_BLOCK)
            out += (out.empty() ? "" : " ") + c.call.substr(0, 1) + std::to_string(c.position - base);
    return out;
}

// The three syncs come after the device is closed, and only then.
void expect_three_syncs_after_close()
{
    const auto &log = trace_log();
    ASSERT_FALSE(log.empty());
    long long last_close = -1;
    for (size_t i = 0; i < log.size(); i++)
        if (log[i].call == "close")
            last_close = static_cast<long long>(i);
    // Exactly three calls may follow the last close: in a log of 10 entries it must be at index 6,
    // with syncs at 7, 8 and 9. A failure here returns from this helper only; the calling test
    // goes on.
    ASSERT_EQ(last_close, static_cast<long long>(log.size()) - 4);
    // The assertion above implies at least three entries, since last_close is never below -1, so
    // this unsigned subtraction cannot wrap.
    for (size_t i = log.size() - 3; i < log.size(); i++)
        EXPECT_EQ(log[i].call, "sync");
    // The loop covers only the tail; the total rules out an extra sync before the close.
    EXPECT_EQ(count_calls("sync"), 3);
}

// One write that must succeed. For 4000 bytes at position 768, block 0 takes 4096 - 768 = 3328
// bytes and block 1 the remaining 672, hence two read and write pairs.
struct block_case {
    const char *what;
    // Also selects the functions: "hwinfo" goes through write_hwinfo and read_hwinfo at
    // HWINFO_BASE, anything else through the plain registry calls at 0.
    const char *device;
    std::vector<reg_entry> table;  // empty: an erased device gets the default table
    const char *name;
    int len;
    int position;  // where the entry's data lies, relative to the base
    // Counted from the base; the test adds the base to get the file's length.
    long long size;
    const char *blocks;
};

// clang-format off
const block_case block_cases[] = {
    {"60 bytes go out with the header in block 0", "syscfg", {}, "syscfg", 60, 768, PARTITION,
     "r0 w0"},
    {"4000 bytes: 3328 in block 0, 672 in block 1", "syscfg", {}, "syscfg", 4000, 768, PARTITION,
     "r0 w0 r4096 w4096"},
    {"a full entry on a partition of just the nine blocks it touches", "syscfg", {}, "syscfg",
     32768, 768, 9 * 4096,
     "r0 w0 r4096 w4096 r8192 w8192 r12288 w12288 r16384 w16384 r20480 w20480 r24576 w24576 "
     "r28672 w28672 r32768 w32768"},
    {"an empty write still rewrites the block of the first data position", "syscfg",
     default_entries, "syscfg", 0, 768, PARTITION, "r0 w0"},
    {"data beyond block 0: the header block is written on its own first", "syscfg", far_entries,
     "far", 5000, 8256, PARTITION, "r0 w0 r8192 w8192 r12288 w12288"},
    {"hwinfo base: the first entry", "hwinfo", {}, "hwinfo", 100, 256, PARTITION, "r0 w0"},
    {"hwinfo base: across blocks", "hwinfo", {}, "syscfg", 4000, 768, PARTITION,
     "r0 w0 r4096 w4096"},
    {"hwinfo base: data beyond block 0", "hwinfo", far_entries, "far", 5000, 8256, PARTITION,
     "r0 w0 r8192 w8192 r12288 w12288"},
};
// clang-format on

TEST_F(RegistryTest, WritesTouchExactlyTheirBlocks)
{
    for (const block_case &c : block_cases) {
        SCOPED_TRACE(c.what);
        const bool hwinfo = std::string(c.device) == "hwinfo";
        const int base = hwinfo ? HWINFO_BASE : 0;
        // Adding base keeps the room after it equal to c.size on both devices.
        make_partition(c.device, c.size + base, base, c.table);
        const std::string data = pattern(c.len, 99);

        // What the device must hold afterwards: the table (the default one
        // on an erased device) with the new length, sealed; the data at its
        // position; every other byte, 212 to 255 included, as it was.
        std::vector<reg_entry> table = c.table.empty() ? default_entries : c.table;
        for (reg_entry &e : table)
            if (std::string(e.name) == c.name)
                e.length = c.len;
        const reg_header header = sealed(table);
        // Taken before the write, so that bytes outside the header and the data are compared with
        // their earlier values.
        std::string expected = read_file(device(c.device));
        expected.replace(base, sizeof header, reinterpret_cast<const char *>(&header), sizeof header);
        expected.replace(base + c.position, c.len, data);

        start_trace();
        const int written =
            hwinfo ? write_hwinfo(c.name, data.data(), c.len) : write_registry(c.name, data.data(), c.len);
        EXPECT_EQ(written, c.len);
        EXPECT_EQ(block_sequence(base), c.blocks);
        expect_three_syncs_after_close();
        dev_set_trace(nullptr);
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both images, tens of kilobytes
        // each, on a mismatch.
        EXPECT_TRUE(read_file(device(c.device)) == expected);

        // Asking for 10 bytes more than were written shows that the stored length, not the
        // caller's size, ends the read.
        std::string back(c.len + 10, '\0');
        const int got = hwinfo ? read_hwinfo(c.name, back.data(), c.len + 10)
                               : read_registry(c.name, back.data(), c.len + 10);
        EXPECT_EQ(got, c.len);
        EXPECT_EQ(back.substr(0, c.len), data);
    }
}

enum class op { write, read };

// One call that must return -1, leave the device's bytes alone and issue no write or sync.
struct failure_case {
    const char *what;
    std::vector<reg_entry> table;  // sealed on the device; empty: erased
    long long size;                // of the device; 0: no device
    op operation;
    const char *name;
    // Handed to the call unchanged, even when negative; only the buffer's size is clamped to zero.
    int count;            // len or size
    // Must match the whole of stderr, so an empty string demands silence and an additional message
    // fails the case.
    const char *message;  // what stderr gets, as a regular expression
};

// Data starts at 256 plus the capacities before it, so syscfg would start at 256 - 1024 = -768,
// ahead of the partition.
const std::vector<reg_entry> lie_before = {{"hwinfo", -1024, 0}, {"syscfg", 32768, 10}};
// The start, 768, is fine; only the entry's own capacity is bad. The write case uses length 0 and
// still expects the corrupt-table message, not the overflow one.
const std::vector<reg_entry> lie_own_capacity = {{"hwinfo", 512, 0}, {"syscfg", -4, 0}};
const std::vector<reg_entry> lie_length = {{"hwinfo", 512, 0}, {"syscfg", 100, -1}};
// The write case sends 50 bytes, which would fit the capacity of 100; the stored length of 200
// alone must get it refused.
const std::vector<reg_entry> lie_length_above = {{"hwinfo", 512, 0}, {"syscfg", 100, 200}};
// The start, 1000256, is a valid int but lies past the 65536-byte partition, so the message is
// about the device's end, not a corrupt table.
const std::vector<reg_entry> lie_past_device = {{"hwinfo", 1000000, 0}, {"syscfg", 32768, 10}};
const std::vector<reg_entry> lie_past_int = {{"hwinfo", INT_MAX, 0}, {"syscfg", 100, 10}};
// The two capacities add up to 3000000000, which a signed 32-bit sum would turn into -1294967296.
// Neither is out of range by itself.
const std::vector<reg_entry> lie_wrapping = {{"a", 1500000000, 0}, {"b", 1500000000, 0}, {"c", 10, 5}};
// Here the start still fits in an int, but 768 + INT_MAX, the entry's end, does not. It is refused
// although only 10 bytes are stored.
const std::vector<reg_entry> lie_own_past_int = {{"hwinfo", 512, 0}, {"syscfg", INT_MAX, 10}};

// The digits stand for a source line number, left open so that edits to the registry code do not
// break the match. The name syscfg is fixed, so the case for entry "c" spells out its own text.
const char corrupt[] = "registry:[0-9]+: registry syscfg has a corrupt entry table\n";

// clang-format off
const failure_case failure_cases[] = {
    {"one byte over the capacity", {}, PARTITION, op::write, "syscfg", 32769,
     "registry:[0-9]+: registry syscfg overflow!\n"},
    {"unknown name, even on an erased device", {}, PARTITION, op::write, "SysCfg", 10,
     "no data named SysCfg in registry\n"},
    {"unknown name", default_entries, PARTITION, op::write, "sysconfig", 10,
     "no data named sysconfig in registry\n"},
    {"names are case-sensitive", default_entries, PARTITION, op::read, "Syscfg", 10,
     "no data named Syscfg in registry\n"},
    {"a name too long for a slot", default_entries, PARTITION, op::write, "syscfg0123456789", 10,
     "no data named syscfg0123456789 in registry\n"},
    {"no device to write", {}, 0, op::write, "syscfg", 10,
     "registry:[0-9]+: cannot open device /dev/syscfg: No such file or directory\n"},
    {"no device to read", {}, 0, op::read, "syscfg", 10,
     "registry:[0-9]+: cannot open device /dev/syscfg: No such file or directory\n"},
    {"device shorter than the header block", {}, 100, op::write, "syscfg", 10,
     "cannot read registry header: No data available\n"},
    {"device shorter than the header", {}, 100, op::read, "syscfg", 10,
     "cannot read registry header: No data available\n"},
    {"reads never fall back to the default table", {}, PARTITION, op::read, "syscfg", 10, ""},
    {"negative length", default_entries, PARTITION, op::write, "syscfg", -1,
     "registry:[0-9]+: registry syscfg: negative length -1\n"},
    {"negative size", default_entries, PARTITION, op::read, "syscfg", -1,
     "registry:[0-9]+: registry syscfg: negative length -1\n"},
    // Sealed headers whose sizes lie.
    {"negative capacity before the entry (write)", lie_before, PARTITION, op::write, "syscfg", 10, corrupt},
    {"negative capacity before the entry (read)", lie_before, PARTITION, op::read, "syscfg", 64, corrupt},
    {"negative capacity of the entry (write)", lie_own_capacity, PARTITION, op::write, "syscfg", 0, corrupt},
    {"negative capacity of the entry (read)", lie_own_capacity, PARTITION, op::read, "syscfg", 64, corrupt},
    {"negative length (read)", lie_length, PARTITION, op::read, "syscfg", 64, corrupt},
    {"length above the capacity (read)", lie_length_above, PARTITION, op::read, "syscfg", 4096, corrupt},
    {"length above the capacity (write)", lie_length_above, PARTITION, op::write, "syscfg", 50, corrupt},
    {"capacities reaching past the device (write)", lie_past_device, PARTITION, op::write, "syscfg",
     10, "registry:[0-9]+: registry syscfg lies beyond the end of /dev/syscfg\n"},
    {"capacities reaching past the device (read)", lie_past_device, PARTITION, op::read, "syscfg",
     10, "registry:[0-9]+: registry syscfg lies beyond the end of /dev/syscfg\n"},
    {"capacities reaching past INT_MAX (write)", lie_past_int, PARTITION, op::write, "syscfg", 10, corrupt},
    {"capacities reaching past INT_MAX (read)", lie_past_int, PARTITION, op::read, "syscfg", 10, corrupt},
    {"capacities that wrap a 32-bit sum", lie_wrapping, PARTITION, op::read, "c", 10,
     "registry:[0-9]+: registry c has a corrupt entry table\n"},
    {"own capacity past INT_MAX", lie_own_past_int, PARTITION, op::read, "syscfg", 10, corrupt},
};
// clang-format on

TEST_F(RegistryTest, FailuresReportAndTouchNothing)
{
    for (const failure_case &c : failure_cases) {
        SCOPED_TRACE(c.what);
        const std::string path = device("syscfg");
        // All cases share one root, so the previous device must go first; with size 0 nothing
        // replaces it and the open fails.
        std::filesystem::remove(path);
        if (c.size > 0)
            make_partition("syscfg", c.size, 0, c.table);
        const std::string before = read_file(path);
        // Exactly the caller's size, so that the sanitizer sees any overrun.
        std::vector<unsigned char> buffer(std::max(c.count, 0));

        start_trace();
        test::OutputCapture capture;
        const int result = c.operation == op::write ? write_registry(c.name, buffer.data(), c.count)
                                                    : read_registry(c.name, buffer.data(), c.count);
        const std::string err = capture.err();
        dev_set_trace(nullptr);

        EXPECT_EQ(result, -1);
        EXPECT_TRUE(std::regex_match(err, std::regex(c.message))) << err;
        EXPECT_TRUE(read_file(path) == before);
        // Unchanged bytes would not reveal a write that stored identical content; the call count
        // does.
        EXPECT_EQ(count_calls("write"), 0);
        EXPECT_EQ(count_calls("sync"), 0);
    }
}

// Valid means the magic and a digest over the entry table; neither alone will
// do, also right after the header was found valid.
TEST_F(RegistryTest, HeaderNeedsMagicAndSeal)
{
    const reg_header valid = sealed({{"hwinfo", 512, 0}, {"syscfg", 100, 10}});
    reg_header tampered = valid;
    // A capacity of 1000 is plausible for this partition and for the stored length of 10, so only
    // the stale digest can give the change away.
    tampered.entries[1].capacity = 1000;
    reg_header wrong_magic = valid;
    wrong_magic.magic[2] = 'X';
    reg_header wrong_digest = valid;
    // Flipping a single bit in the last digest byte shows that the comparison reaches the end of
    // the digest.
    wrong_digest.digest[15] ^= 1;

    for (const reg_header &header : {tampered, wrong_magic, wrong_digest}) {
        make_partition("syscfg", PARTITION, 0, {});
        patch_file(device("syscfg"), 0, &valid, sizeof valid);
        char buf[64];
        // The successful read comes first on purpose: if its verdict were remembered, the read
        // after the next patch would wrongly succeed.
        ASSERT_EQ(read_registry("syscfg", buf, sizeof buf), 10);
        patch_file(device("syscfg"), 0, &header, sizeof header);

        test::OutputCapture capture;
        EXPECT_EQ(read_registry("syscfg", buf, sizeof buf), -1);
        // An invalid header fails silently, unlike a validly sealed one with impossible sizes,
        // which is reported as corrupt.
        EXPECT_EQ(capture.err(), "");

        // A write starts from the default table instead.
        const std::string data = pattern(1000, 3);
        // 1000 bytes exceed the valid table's capacity of 100 but would exactly fit the tampered
        // 1000, so success alone does not prove which table was used.
        ASSERT_EQ(write_registry("syscfg", data.data(), 1000), 1000);
        reg_header now;
        memcpy(&now, read_file(device("syscfg")).data(), sizeof now);
        // 32768 is the default capacity; 100 or 1000 here would mean that the rejected table had
        // been kept.
        EXPECT_EQ(now.entries[1].capacity, 32768);
        EXPECT_EQ(now.entries[1].length, 1000);
    }
}

struct read_case {
    const char *what;
    const char *name;
    int size;
    // The smaller of size and the stored length: 60 for a size of 100, 10 for a size of 10.
    int expected;
};

// clang-format off
const read_case read_cases[] = {
    {"size above the stored length", "syscfg", 100, 60},
    {"size equal to the length", "syscfg", 60, 60},
    {"size below the length: only size bytes", "syscfg", 10, 10},
    {"size zero", "syscfg", 0, 0},
    {"an entry never written", "hwinfo", 100, 0},
};
// clang-format on

TEST_F(RegistryTest, ReadsCopyAtMostSizeBytes)
{
    make_partition("syscfg", PARTITION, 0, {});
    const std::string data = pattern(60, 11);
    // This write on an erased device also stores the default table, which is why the hwinfo entry
    // can be read below with length 0.
    ASSERT_EQ(write_registry("syscfg", data.data(), 60), 60);

    for (const read_case &c : read_cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> buffer(c.size);  // exact, for the sanitizer
        start_trace();
        EXPECT_EQ(read_registry(c.name, buffer.data(), c.size), c.expected);
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + c.expected), data.substr(0, c.expected));
        // Reading must not modify or flush the device, whatever size was asked for.
        EXPECT_EQ(count_calls("write") + count_calls("sync"), 0);
    }
}

}  // namespace
