// SPDX-License-Identifier: GPL-2.0-only
// The terminal root the emulator makes: its nodes, partitions, seeded
// registry, icons, FIFOs, and its removal.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "storage/registry.h"
#include "support/harness.h"

namespace {

namespace fs = std::filesystem;

// Builds terminal roots with different options and inspects the result from outside, through file
// types, sizes and raw registry bytes, and from inside, through the server's own registry
// functions. Later tests use the FIFOs as the server would, reading keys from one and writing
// service requests to the other. Creating an emu::Terminal lays out the root and destroying it
// cleans up, so the inner scopes decide when each check sees a live or an abandoned root. This
// string is the registry text expected for extension 2000.
const char kSeed[] = "SIP_LOCAL_PHONE_NUM=\"2000\"\nUPTIME_COUNTER=\"0\"\nBOOT_CYCLE_COUNTER=\"0\"\n";

// Uses lstat so that a symbolic link is reported as a link and not as its target. A path that
// cannot be examined gives 0, which equals none of the file types, so a missing node fails the
// comparison and an expected absence can be tested with 0.
mode_t kind(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

TEST(Root, HoldsTheNodesTheServerExpects)
{
    emu::TerminalOptions options;
    // 163840 bytes, which leaves room for the 256-byte header and the 512 and 32768 byte entries
    // of the registry.
    options.partition_size = 40 * 4096;
    emu::Terminal term(options);
    // rfind with position 0 can match just at the start, which makes this a prefix test.
    EXPECT_EQ(term.root().rfind("/tmp/uisim-", 0), 0u) << term.root();
    EXPECT_EQ(term.path("dev/glcd"), term.root() + "/dev/glcd");

    const std::pair<const char *, mode_t> nodes[] = {
        {"dev", S_IFDIR},        {"tmp", S_IFDIR},       {"run", S_IFDIR},      {"usr/etc/icon", S_IFDIR},
        {"dev/glcd", S_IFSOCK},  {"dev/gpio", S_IFSOCK}, {"dev/kbd", S_IFIFO},  {"tmp/svcctl", S_IFIFO},
        {"dev/fla5", S_IFREG},   {"dev/fla6", S_IFREG},  {"dev/fla7", S_IFREG}, {"dev/hwinfo", S_IFREG},
        {"dev/syscfg", S_IFLNK},
    };
    for (const auto &[path, expected] : nodes)
        EXPECT_EQ(kind(term.path(path)), expected) << path;
    for (const char *partition : {"dev/fla5", "dev/fla6", "dev/fla7", "dev/hwinfo"})
        EXPECT_EQ(fs::file_size(term.path(partition)), 40u * 4096) << partition;
    // equivalent() follows the link, so this proves where dev/syscfg points, while the table above
    // proves that it is a link.
    EXPECT_TRUE(fs::equivalent(term.path("dev/syscfg"), term.path("dev/fla5")));
    EXPECT_FALSE(fs::exists(term.path("tmp/uisvr.0"))) << "the server makes its own sockets";
}

TEST(Root, WithoutGpioHasNoGpioNode)
{
    emu::TerminalOptions options;
    options.gpio = false;
    emu::Terminal term(options);
    EXPECT_EQ(kind(term.path("dev/gpio")), 0u);
}

TEST(Root, TemporaryRootIsRemovedAndAGivenOneKept)
{
    std::string temporary;
    {
        emu::Terminal term;
        temporary = term.root();
        ASSERT_TRUE(fs::exists(temporary));
    }
    EXPECT_FALSE(fs::exists(temporary));

    test::TempDir dir;
    // A path below the temporary directory, so the terminal has to make the root itself and the
    // files it leaves stay inside the test's own directory.
    std::string given = dir.path + "/root";
    {
        emu::TerminalOptions options;
        options.root = given;
        emu::Terminal term(options);
        EXPECT_EQ(term.root(), given);
        EXPECT_EQ(kind(term.path("dev/glcd")), S_IFSOCK);
    }
    // The terminal is already destroyed here, so this checks what its destructor left in place.
    EXPECT_TRUE(fs::exists(given + "/dev/fla5"));
    {
        // A root used before is laid out anew.
        emu::TerminalOptions options;
        options.root = given;
        emu::Terminal term(options);
        EXPECT_EQ(kind(term.path("dev/kbd")), S_IFIFO);
    }
}

TEST(Root, IconsAreCopiedFromTheIconsDirectory)
{
    {
        test::TempDir icons;
        // The unnamed stream is closed at the end of the statement, so the bytes are in the file
        // before the terminal copies it.
        std::ofstream(icons.path + "/startup.bmp") << "BMpicture";
        std::ofstream(icons.path + "/notes.txt") << "not a picture";
        emu::TerminalOptions options;
        options.icons_dir = icons.path;
        emu::Terminal term(options);
        std::ifstream copied(term.path("usr/etc/icon/startup.bmp"));
        std::string text((std::istreambuf_iterator<char>(copied)), {});
        EXPECT_EQ(text, "BMpicture");
        EXPECT_FALSE(fs::exists(term.path("usr/etc/icon/notes.txt")));
    }

    emu::Terminal term;  // the project's own pictures by default
    // Walks the source directory, so a picture added there is covered without changing the test.
    for (const auto &item : fs::directory_iterator(UISVR_SOURCE_DIR "/assets/icon")) {
        if (item.path().extension() == ".bmp") {
            EXPECT_TRUE(fs::exists(term.path("usr/etc/icon/" + item.path().filename().string())))
                << item.path();
        }
    }
}

TEST(Root, RegistryIsSeededWithTheSettings)
{
    emu::TerminalOptions options;
    options.extension = "4711";
    emu::Terminal term(options);
    EXPECT_EQ(term.read_registry_entry("dev/syscfg", "syscfg"),
              "SIP_LOCAL_PHONE_NUM=\"4711\"\nUPTIME_COUNTER=\"0\"\nBOOT_CYCLE_COUNTER=\"0\"\n");
    // An entry that exists but is empty and one that does not exist both read as an empty string,
    // so callers cannot tell them apart by the result.
    EXPECT_EQ(term.read_registry_entry("dev/syscfg", "hwinfo"), "");
    EXPECT_EQ(term.read_registry_entry("dev/syscfg", "missing"), "");
    EXPECT_EQ(term.read_registry_entry("dev/hwinfo", "syscfg", 4096), "") << "hwinfo is erased";

    // The header as the registry format has it.
    std::ifstream in(term.path("dev/fla5"), std::ios::binary);
    reg_header header{};
    in.read(reinterpret_cast<char *>(&header), sizeof header);
    // Four bytes, so the terminating zero after the letters is compared as well.
    EXPECT_EQ(std::memcmp(header.magic, "REG", 4), 0);
    EXPECT_STREQ(header.entries[0].name, "hwinfo");
    EXPECT_EQ(header.entries[0].capacity, 512);
    EXPECT_STREQ(header.entries[1].name, "syscfg");
    EXPECT_EQ(header.entries[1].capacity, 32768);
    // Holds because 4711 has as many digits as the 2000 in kSeed: both texts are 27 + 19 + 23 = 69
    // bytes. An extension of another length would need its own expected value.
    EXPECT_EQ(header.entries[1].length, static_cast<int>(std::strlen(kSeed)));
    // Data follows the 256-byte header in entry order, each entry taking its full capacity: hwinfo
    // occupies 512 bytes although it is empty, so syscfg starts at 768.
    in.seekg(256 + 512);
    std::string data(header.entries[1].length, '\0');
    in.read(data.data(), static_cast<long>(data.size()));
    EXPECT_EQ(data, term.read_registry_entry("dev/syscfg", "syscfg"));

    // Replaces the whole text instead of merging into it, so both counters disappear.
    term.write_settings({{"SIP_LOCAL_PHONE_NUM", "99"}});
    EXPECT_EQ(term.read_registry_entry("dev/syscfg", "syscfg"), "SIP_LOCAL_PHONE_NUM=\"99\"\n");
}

TEST(Root, UnseededRegistryIsNotValid)
{
    emu::TerminalOptions options;
    options.seed_registry = false;
    emu::Terminal term(options);
    EXPECT_EQ(term.read_registry_entry("dev/syscfg", "syscfg"), "");
    // Settings written later go into the default table.
    term.write_settings({{"UPTIME_COUNTER", "5"}});
    EXPECT_EQ(term.read_registry_entry("dev/syscfg", "syscfg"), "UPTIME_COUNTER=\"5\"\n");
}

// The seeded registry read through the server's own registry code and
// settings lookup, in this process, under the root.
class SeededSettings : public test::ServerFixture {
protected:
    // The options must be set before the base SetUp() runs, since that is where they are used. No
    // server is started, because the test calls the registry functions itself.
    void SetUp() override
    {
        terminal_options.extension = "2345";
        start_server = false;
        ServerFixture::SetUp();
    }
};

TEST_F(SeededSettings, ServerReadsThem)
{
    char buf[512] = {};
    // One byte less than the buffer, so the zeroed last byte still ends the text. A negative
    // result becomes an empty string below instead of a huge length.
    int n = read_registry("syscfg", buf, sizeof buf - 1);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0),
              "SIP_LOCAL_PHONE_NUM=\"2345\"\nUPTIME_COUNTER=\"0\"\nBOOT_CYCLE_COUNTER=\"0\"\n");
    ASSERT_NE(getsyscfg("SIP_LOCAL_PHONE_NUM"), nullptr);
    EXPECT_STREQ(getsyscfg("SIP_LOCAL_PHONE_NUM"), "2345");
    ASSERT_NE(getsyscfg("BOOT_CYCLE_COUNTER"), nullptr);
    EXPECT_STREQ(getsyscfg("BOOT_CYCLE_COUNTER"), "0");

    term().write_settings({{"SIP_LOCAL_PHONE_NUM", "777"}});
    // The lookup has to see the new text without a restart, so a value remembered from the calls
    // above would fail here.
    ASSERT_NE(getsyscfg("SIP_LOCAL_PHONE_NUM"), nullptr);
    EXPECT_STREQ(getsyscfg("SIP_LOCAL_PHONE_NUM"), "777");
    EXPECT_EQ(getsyscfg("UPTIME_COUNTER"), nullptr);

    // And the other way round: what the server writes, the emulator reads.
    const char counters[] = "UPTIME_COUNTER=\"12\"\n";
    // Leaves out the literal's terminating zero, so 20 bytes are written and the same 20 must be
    // reported back.
    ASSERT_EQ(write_registry("syscfg", counters, sizeof counters - 1), static_cast<int>(sizeof counters - 1));
    EXPECT_EQ(term().read_registry_entry("dev/syscfg", "syscfg"), counters);
}

TEST(Keypad, KeysArriveOnTheFifoAndClosingEndsIt)
{
    emu::Terminal term;
    // Non-blocking, so neither the open nor a later read can hang the test if the other side is
    // not there.
    int fd = open(term.path("dev/kbd").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    term.key(0x53);
    term.key(0x83);
    uint8_t got[4] = {};
    // Each key is a single byte. The buffer has room for four, so anything sent in addition would
    // show in the count.
    ASSERT_EQ(read(fd, got, sizeof got), 2);
    EXPECT_EQ(got[0], 0x53);
    EXPECT_EQ(got[1], 0x83);

    term.close_keypad();
    // A FIFO gives 0 once no writer has it open; while a writer remained, this non-blocking read
    // would fail with EAGAIN instead.
    EXPECT_EQ(read(fd, got, sizeof got), 0) << "end of file once the emulator lets go";
    term.key(0x11);  // nothing left to write to: ignored
    close(fd);
}

TEST(ServiceController, WithAReaderWritesAreRecordedAndTold)
{
    emu::Terminal term;
    std::mutex mutex;
    std::vector<std::string> told;
    term.on_event([&](const emu::Event &e) {
        // The mutex guards told, so the callback may run on a different thread from the test's.
        std::lock_guard lock(mutex);
        if (e.kind == emu::Event::ServiceRequest)
            told.push_back(e.text);
    });
    // Two rounds, because closing the writer gives the reader an end of file; the second request
    // shows that it goes on listening afterwards.
    for (int round = 0; round < 2; ++round) {
        int fd = open(term.path("tmp/svcctl").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(write(fd, "start reboot", 12), 12);
        close(fd);
        // Waiting in each round keeps the two writes apart; sent back to back they could be read
        // as one piece of text.
        ASSERT_TRUE(test::wait_until([&] { return term.service_requests().size() == size_t(round) + 1; }));
    }
    EXPECT_EQ(term.service_requests(), (std::vector<std::string>{"start reboot", "start reboot"}));
    std::lock_guard lock(mutex);
    EXPECT_EQ(told, term.service_requests());
}

TEST(ServiceController, WithoutOneTheNonBlockingOpenFails)
{
    emu::TerminalOptions options;
    options.service_controller = false;
    emu::Terminal term(options);
    EXPECT_EQ(kind(term.path("tmp/svcctl")), S_IFIFO);
    errno = 0;
    EXPECT_LT(open(term.path("tmp/svcctl").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC), 0);
    // The error POSIX gives for a non-blocking, write-only open of a FIFO that nobody reads, so
    // the node exists but has no reader.
    EXPECT_EQ(errno, ENXIO);
}

}  // namespace
