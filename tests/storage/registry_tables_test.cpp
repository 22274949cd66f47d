// SPDX-License-Identifier: GPL-2.0-only
// Registry tables that lie: sealed with a valid digest but holding absurd
// capacities and lengths, names that are missing, unterminated or doubled,
// values out of the ordinary. The settings are read through getsyscfg at
// every redraw (the title bar's extension number) and the factory reset
// reads the counters and writes them back.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>

#include "emu/registry_image.h"
#include "storage/md5.h"
#include "storage/registry.h"
#include "support/bad_input.h"

namespace {

using namespace badinput_test;

const std::string settings =
    "SIP_LOCAL_PHONE_NUM=\"2000\"\nUPTIME_COUNTER=\"12\"\nBOOT_CYCLE_COUNTER=\"3\"\n";
const int settings_len = static_cast<int>(settings.size());
// Entry data starts at 256 and follows in table order, each entry taking up its capacity, so the
// 512 bytes of hwinfo put syscfg at 256 + 512 = 768. image() stores the data here whatever the
// table claims, so a false capacity before syscfg points the lookup somewhere else.
constexpr int DATA_AT = 768;  // where the default layout keeps "syscfg"
constexpr size_t PARTITION = 64 * 4096;

// Cases fill this by position and may stop early: false as the second value breaks the seal, a
// third value replaces the stored text. The entries must fit the header's fixed array, as image()
// copies them without a check.
struct Table {
    std::vector<reg_entry> entries;
    bool sealed = true;
    std::string data = settings;  // stored at DATA_AT
};

// Sizes are stored as given, negative or huge. The struct starts zeroed, so a short name ends in a
// zero byte, while one that fills the field, like the 16 characters of syscfgsyscfgsysc, is left
// without a terminator.
reg_entry entry(const std::string &name, int32_t capacity, int32_t length)
{
    reg_entry e{};
    std::memcpy(e.name, name.data(), std::min(name.size(), sizeof e.name));
    e.capacity = capacity;
    e.length = length;
    return e;
}

// A partition image holding the table and its data.
std::string image(const Table &t)
{
    reg_header header{};
    std::memcpy(header.magic, "REG", 4);
    std::copy(t.entries.begin(), t.entries.end(), header.entries);
    // The digest covers the entry array alone and has to be computed after the entries are in
    // place. Flipping one bit of it afterwards leaves a header whose only defect is the digest.
    MD5(reinterpret_cast<const unsigned char *>(header.entries), sizeof header.entries, header.digest);
    if (!t.sealed)
        header.digest[0] ^= 1;
    std::string bytes(PARTITION, '\0');
    std::memcpy(bytes.data(), &header, sizeof header);
    // The rest of the image stays zero, so an entry may claim more than the text: the line with
    // the long value takes 32023 bytes while its entry says 32768.
    bytes.replace(DATA_AT, t.data.size(), t.data);
    return bytes;
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const reg_entry hwinfo = entry("hwinfo", 512, 0);
// These three are searched for as parts of stderr. Each contains the word registry, so a case that
// expects silence needs to look for that word only.
const std::string corrupt = "registry syscfg has a corrupt entry table";
const std::string beyond = "registry syscfg lies beyond the end of /dev/syscfg";
const std::string absent = "no data named syscfg in registry";

class Registry : public BadInput {};

// A gigabyte entry is accepted because it starts at 768, inside the partition, and ends at
// 1073742592, below INT_MAX. A capacity of 1000000 before syscfg moves its start to 1000256, past
// the partition's 262144 bytes. Of two entries named syscfg the first counts, so its zero length
// hides the second, although both start at 768.
TEST_F(Registry, LyingTablesGiveNoSettingAndTheTitleGoesWithoutIt)
{
    const std::string long_value(32000, '9');
    const std::string odd_value = "\x01\xff\x80\x7f";
    // clang-format off
    const struct {
        const char *name;
        Table table;
        std::optional<std::string> extension;
        std::string message;  // printed at each lookup
    } cases[] = {
        {"sound", {{hwinfo, entry("syscfg", 32768, settings_len)}}, "2000", ""},
        {"capacity negative", {{hwinfo, entry("syscfg", -1, settings_len)}}, std::nullopt, corrupt},
        {"capacity before it negative", {{entry("hwinfo", -512, 0), entry("syscfg", 32768, settings_len)}},
         std::nullopt, corrupt},
        {"capacity before it of INT_MAX", {{entry("hwinfo", INT_MAX, 0), entry("syscfg", 32768, settings_len)}},
         std::nullopt, corrupt},
        {"length past the capacity", {{hwinfo, entry("syscfg", 10, settings_len)}}, std::nullopt, corrupt},
        {"length negative", {{hwinfo, entry("syscfg", 32768, -5)}}, std::nullopt, corrupt},
        {"capacity and length of a gigabyte", {{hwinfo, entry("syscfg", 1 << 30, 1 << 30)}}, "2000", ""},
        {"data beyond the end of the partition", {{entry("hwinfo", 1000000, 0), entry("syscfg", 32768, settings_len)}},
         std::nullopt, beyond},
        {"no entry of that name", {{hwinfo, entry("sysCFG", 32768, settings_len)}}, std::nullopt, absent},
        {"name without its terminator", {{hwinfo, entry("syscfgsyscfgsysc", 32768, settings_len)}}, std::nullopt,
         absent},
        {"twice, the first empty", {{hwinfo, entry("syscfg", 0, 0), entry("syscfg", 32768, settings_len)}},
         std::nullopt, ""},
        {"digest that does not match", {{hwinfo, entry("syscfg", 32768, settings_len)}, false}, std::nullopt, ""},
        {"a value of 32,000 characters",
         {{hwinfo, entry("syscfg", 32768, 32768)}, true, "SIP_LOCAL_PHONE_NUM=\"" + long_value + "\"\n"},
         long_value, ""},
        {"value bytes outside ASCII",
         {{hwinfo, entry("syscfg", 32768, 27)}, true, "SIP_LOCAL_PHONE_NUM=\"" + odd_value + "\"\n"}, odd_value,
         ""},
        {"value without its closing quote", {{hwinfo, entry("syscfg", 32768, 26)}, true, "SIP_LOCAL_PHONE_NUM=\"2000\n"},
         std::nullopt, ""},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Lookups open dev/syscfg, which leads to this partition. The table is read anew at each
        // lookup, so rewriting the file switches cases without a restart.
        write_file(term().path("dev/fla5"), image(c.table));
        const size_t seen = err().size();
        const char *value = getsyscfg("SIP_LOCAL_PHONE_NUM");
        EXPECT_EQ(value ? std::optional<std::string>(value) : std::nullopt, c.extension);

        const uint64_t before = frames();
        send('T', "disp\n<MTitle\n");
        EXPECT_EQ(frames(), before + 1);
        const std::string said = err().substr(seen);
        if (c.message.empty())
            EXPECT_EQ(said.find("registry"), std::string::npos) << said;
        else
            EXPECT_NE(said.find(c.message), std::string::npos) << said;
    }
    expect_serves_page();
}

// The settings device replaced by a FIFO without a writer (whose open would
// wait for one) or by a socket (whose read would wait for an answer): every
// lookup fails at once with the open's message, the title goes without the
// extension, and the server serves on.
TEST_F(Registry, SettingsDeviceThatIsAFifoOrASocketIsRefusedAtOnce)
{
    const std::string syscfg = term().path("dev/syscfg");
    int listener = -1;
    const struct {
        const char *name;
        std::function<bool()> plant;
    } cases[] = {
        {"FIFO", [&] { return mkfifo(syscfg.c_str(), 0644) == 0; }},
        {"socket",
         [&] {
             listener = test::listen_unix(syscfg, 1);
             return listener >= 0;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // mkfifo and binding a socket both fail on a name that exists, so the first pass removes
        // the original device and the second removes the FIFO.
        ASSERT_EQ(unlink(syscfg.c_str()), 0);
        ASSERT_TRUE(c.plant());
        const size_t seen = err().size();
        EXPECT_EQ(getsyscfg("SIP_LOCAL_PHONE_NUM"), nullptr);
        const uint64_t before = frames();
        send('T', "disp\n<MTitle\n");
        EXPECT_EQ(frames(), before + 1);
        const std::string said = err().substr(seen);
        // This is the text of ENXIO, which Linux gives for opening a socket's path; the FIFO has
        // to be refused with the same error.
        EXPECT_NE(said.find("cannot open device /dev/syscfg: No such device or address\n"), std::string::npos)
            << said;
    }
    close(listener);
    expect_serves_page();
}

TEST_F(Registry, FactoryResetKeepsGoingWhenTheTableLies)
{
    // Separate from the erased partitions, so that the reset writes into the
    // table as it found it.
    const std::string syscfg = term().path("dev/syscfg");
    // With the name gone, write_file() creates a regular file here. Otherwise the table would land
    // in a partition that the reset erases, and the save would meet an erased device instead of
    // the lying table.
    ASSERT_EQ(unlink(syscfg.c_str()), 0);
    const std::string counters = "UPTIME_COUNTER=\"12\"\nBOOT_CYCLE_COUNTER=\"3\"\n";
    // An unmatched digest makes the counters unreadable, so they are saved as empty values; the
    // write itself succeeds because it starts from the default table. Even this shorter record
    // takes 18 + 22 = 40 bytes, which is why a capacity of 10 overflows.
    const std::string no_counters = "UPTIME_COUNTER=\"\"\nBOOT_CYCLE_COUNTER=\"\"\n";
    // clang-format off
    const struct {
        const char *name;
        Table table;
        std::optional<std::string> stored;  // the entry afterwards; none: the device is untouched
        std::string message;
    } cases[] = {
        {"sound", {{hwinfo, entry("syscfg", 32768, settings_len)}}, counters, ""},
        {"capacity below the record", {{hwinfo, entry("syscfg", 10, 10)}}, std::nullopt, "registry syscfg overflow!"},
        {"capacity negative", {{hwinfo, entry("syscfg", -1, settings_len)}}, std::nullopt, corrupt},
        {"data beyond the end of the partition", {{entry("hwinfo", 1000000, 0), entry("syscfg", 32768, settings_len)}},
         std::nullopt, beyond},
        {"no entry of that name", {{hwinfo, entry("sysCFG", 32768, settings_len)}}, std::nullopt, absent},
        {"digest that does not match", {{hwinfo, entry("syscfg", 32768, settings_len)}, false}, no_counters, ""},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = image(c.table);
        write_file(syscfg, before);
        const size_t err_seen = err().size(), out_seen = out().size();
        // Requests from earlier cases stay in the list, so the wait below is for the count to
        // grow. Output and device are examined only after that, when the reset has run.
        const size_t reboots = term().service_requests().size();

        key(0x03);
        advance(11500);
        key(0x83);
        ASSERT_TRUE(test::wait_until([&] { return term().service_requests().size() > reboots; }));

        const std::string said = err().substr(err_seen);
        EXPECT_NE(out().substr(out_seen).find("Reset success\n"), std::string::npos)
            << "a failed save does not fail the reset";
        if (c.stored) {
            EXPECT_EQ(emu::read_registry_image(syscfg, 0, "syscfg"), *c.stored);
            EXPECT_EQ(said.find("Save counter error"), std::string::npos) << said;
        } else {
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 262144
            // bytes each.
            EXPECT_TRUE(read_file(syscfg) == before) << "the device is left as it was";
            EXPECT_NE(said.find(c.message), std::string::npos) << said;
            EXPECT_NE(said.find("reset:"), std::string::npos) << said;
            EXPECT_NE(said.find(":Save counter error.\n"), std::string::npos) << said;
        }
    }
    expect_serves_page();
}

}  // namespace
