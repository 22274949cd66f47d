// SPDX-License-Identifier: GPL-2.0-only
// vmcut, the judge of the terminal image's power cuts: the flash a cut left
// and what the next start made of it, from the seed on, each judged as the
// check in the image must judge it: the outcomes that are sound, and a
// half-erased terminal, a lost reboot, a reboot asked for nothing, lost
// counters. The next start is the host build of the server or a stand-in
// for the guest's (the flash it left and the requests it made).
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "emu/registry_image.h"
#include "storage/md5.h"
#include "support/harness.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kBlock = 4096;
constexpr size_t kPartition = 64 * kBlock;
const char kCounters[] = "UPTIME_COUNTER=\"12345\"\nBOOT_CYCLE_COUNTER=\"67\"\n";

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// vmcut's output and exit status.
struct outcome {
    int status;
    std::string out;
};

outcome vmcut(const std::string &args)
{
    FILE *pipe = popen((std::string(VMCUT_BINARY) + " " + args + " 2>&1").c_str(), "r");
    std::string out;
    char chunk[512];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        out.append(chunk, n);
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

enum class phase { erasing, reboot_pending };

// The reset journal in fla5's last block, as docs/factory-reset.md lays it out.
void seal_journal(const std::string &fla5, phase p)
{
    std::string bytes = read_file(fla5);
    std::string block(kBlock, '\0');
    const int32_t length = sizeof kCounters - 1;
    block.replace(0, 16, "FACTORY RESET v1");
    std::memcpy(block.data() + 32, &length, sizeof length);
    block.replace(36, static_cast<size_t>(length), kCounters);
    MD5(reinterpret_cast<const unsigned char *>(block.data()) + 32, sizeof length + length,
        reinterpret_cast<unsigned char *>(block.data()) + 16);
    if (p == phase::reboot_pending)
        block.replace(1060, 14, "REBOOT PENDING");
    bytes.replace(kPartition - kBlock, kBlock, block);
    write_file(fla5, bytes);
}

class VmCut : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string before = dir.path + "/before";

    void SetUp() override
    {
        fs::create_directory(before);
        ASSERT_EQ(vmcut("seed " + before).status, 0);
    }

    // A copy of the seeded flash, to be changed into what a cut or a start left.
    std::string copy(const std::string &name)
    {
        const std::string to = dir.path + "/" + name;
        fs::copy(before, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        return to;
    }

    // The partitions as a finished reset leaves them.
    std::string reset(const std::string &name)
    {
        const std::string to = copy(name);
        for (const char *p : {"fla5", "fla6", "fla7"})
            write_file(to + "/" + p, std::string(kPartition, '\0'));
        EXPECT_TRUE(emu::write_registry_image(to + "/fla5", 0, "syscfg", kCounters));
        return to;
    }
};

// Each row: the flash a cut left, the requests before the cut, the next
// start (the host build of the server, or the flash the guest's start left
// and its requests), and the verdict's beginning.
TEST_F(VmCut, JudgesTheNextStartOnTheFlashACutLeft)
{
    const std::string untouched = copy("untouched");
    const std::string sealed = copy("sealed");
    seal_journal(sealed + "/fla5", phase::erasing);
    const std::string owing = reset("owing");
    seal_journal(owing + "/fla5", phase::reboot_pending);
    const std::string half = copy("half");
    std::string fla6 = read_file(half + "/fla6");
    fla6.replace(0, 10 * kBlock, 10 * kBlock, '\0');
    write_file(half + "/fla6", fla6);
    const std::string done = reset("done");
    const std::string erased = copy("erased");
    write_file(erased + "/fla5", std::string(kPartition, '\0'));
    const std::string server = std::string("--server ") + UISVR_BINARY;

    const struct {
        const char *what;
        std::string cut;
        int requested;
        std::string next;
        const char *verdict;
    } cases[] = {
        {"never begun", untouched, 0, server,
         "OK untouched: 0 reboot requests before the cut, 0 at the start\n"},
        {"begun, finished by the start", sealed, 0, server,
         "OK finished: 0 reboot requests before the cut, 1 at the start\n"},
        {"erased, the start requests the reboot", owing, 0, server,
         "OK requested: 0 reboot requests before the cut, 1 at the start\n"},
        {"requested and cleared before the cut", done, 1, server,
         "OK done: 1 reboot requests before the cut, 0 at the start\n"},
        {"half-erased, looking normal", half, 0, server,
         "FAIL neither untouched nor reset after the start: fla5: 0 of 64 blocks changed, 0 zero, "
         "fla6: 10 of 64 blocks changed, 10 zero, fla7: 0 of 64 blocks changed, 0 zero\n"},
        {"reset, the request lost", done, 0, server,
         "FAIL reset, and its reboot was never requested (0 reboot requests before the cut, 0 at the "
         "start)\n"},
        {"a journal owing the reboot left unasked", owing, 1, "--booted " + done + " 0",
         "FAIL a sealed journal on the cut flash, 1 reboot requests before the cut, 0 at the start\n"},
        {"a reboot asked for nothing", untouched, 0, "--booted " + untouched + " 1",
         "FAIL untouched, yet a reboot was requested (0 reboot requests before the cut, 1 at the start)\n"},
        {"the counters lost", sealed, 0, "--booted " + erased + " 1",
         "FAIL the counters are lost: syscfg holds ''\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const outcome o =
            vmcut("judge " + before + " " + c.cut + " " + std::to_string(c.requested) + " " + c.next);
        EXPECT_EQ(o.out, c.verdict);
        EXPECT_EQ(o.status, c.verdict[0] == 'O' ? 0 : 1);
    }
}

// The registry check's write of "seq 1000 1799" (4000 bytes from byte 768 of
// fla5, into its second block) whole, not there, or torn at the block's edge.
TEST_F(VmCut, TellsWhatTheRegistryHoldsAfterTheWrite)
{
    std::string lines;
    for (int n = 1000; n < 1800; n++)
        lines += std::to_string(n) + "\n";
    const std::string whole = copy("whole");
    ASSERT_TRUE(emu::write_registry_image(whole + "/fla5", 0, "syscfg", lines));
    const std::string torn = copy("torn");
    std::string fla5 = read_file(whole + "/fla5");
    fla5.replace(kBlock, kBlock, read_file(before + "/fla5").substr(kBlock, kBlock));
    write_file(torn + "/fla5", fla5);
    const std::string broken = copy("broken");
    write_file(broken + "/fla5", std::string(kPartition, '\0'));

    EXPECT_EQ(vmcut("registry " + whole).out, "whole\n");
    EXPECT_EQ(vmcut("registry " + before).out, "as before\n");
    EXPECT_EQ(vmcut("registry " + torn).out,
              "torn: the header holds the new length, the data differs from byte 3328 on\n");
    EXPECT_EQ(vmcut("registry " + broken).out, "broken: the entry holds 0 bytes\n");
}

}  // namespace
