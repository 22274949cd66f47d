// SPDX-License-Identifier: GPL-2.0-only
// The real server with its output going where nobody reads: a full pipe on
// standard output and error, or a log socket (--syslog) that takes nothing.
// Clients and keys are served all along, and a factory reset still ends in
// its reboot request; when the reader comes back it gets
// the lines that were kept, a line with the count of those dropped, and what
// came after.
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "faults_test.h"
#include "platform/device.h"

namespace {

using namespace faults_test;

// A key event line and a backlight line each: well over what a pipe, a log
// socket and the server's 64 KiB can hold.
constexpr int kFloodKeys = 5000;
constexpr int kSmallPipe = 4096;

// Where the server's output goes while nobody reads it.
struct StalledOutput {
    virtual ~StalledOutput() = default;
    virtual std::vector<std::string> args() const { return {}; }
    virtual int server_fd() const { return -1; }  // -1: the harness's log file
    // What begins the server's own lines (log lines, the drop notice): its
    // name on a stream; nothing in the system log, whose tag names it.
    virtual std::string own_prefix() const { return "uisvr: "; }
    // The lines that have arrived by now, each with its line end.
    virtual std::string take() = 0;
};

struct PipeOutput : StalledOutput {
    int fds[2] = {-1, -1};
    explicit PipeOutput(emu::Terminal &)
    {
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        fcntl(fds[1], F_SETPIPE_SZ, kSmallPipe);
    }
    ~PipeOutput() override
    {
        for (int fd : fds)
            close(fd);
    }
    int server_fd() const override { return fds[1]; }
    std::string take() override
    {
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<size_t>(n));
        return text;
    }
};

// The log socket at DIR/dev/log; each message with its header taken off.
struct SyslogOutput : StalledOutput {
    test::LogSocket log;
    explicit SyslogOutput(emu::Terminal &term) : log(term.path("dev/log")) {}
    std::vector<std::string> args() const override { return {"--syslog"}; }
    std::string own_prefix() const override { return {}; }
    std::string take() override
    {
        std::string text;
        for (const std::string &datagram : log.take()) {
            const size_t body = datagram.find("]: ");
            EXPECT_NE(body, std::string::npos) << datagram;
            text += datagram.substr(body + 3) + "\n";
        }
        return text;
    }
};

template <typename T>
std::unique_ptr<StalledOutput> make(emu::Terminal &term)
{
    return std::make_unique<T>(term);
}

constexpr char kNoticeEnd[] = " lines dropped: output was not read in time\n";

// The count the drop notice gives, and where its line starts; a count of -1
// when there is no such line.
struct Notice {
    long long count = -1;
    size_t at = 0;
};
Notice find_notice(const std::string &text, const std::string &prefix)
{
    const size_t end = text.find(kNoticeEnd);
    if (end == std::string::npos)
        return {};
    const size_t start = text.rfind('\n', end) == std::string::npos ? 0 : text.rfind('\n', end) + 1;
    const std::string head = text.substr(start, end - start);
    const size_t digits = prefix.size();
    if (!head.starts_with(prefix) || head.size() == digits ||
        head.find_first_not_of("0123456789", digits) != std::string::npos)
        return {};
    return {std::stoll(head.substr(digits)), start};
}

// Reads (real time, bounded) until the text holds part.
bool read_until(StalledOutput &out, std::string &text, const std::string &part)
{
    return test::wait_until([&] {
        text += out.take();
        return text.find(part) != std::string::npos;
    });
}

TEST(StalledOutput, ServerGoesOnAndTheReaderLearnsHowManyLinesWereDropped)
{
    // Standard output and standard error keep and drop their lines each on
    // its own, and both overflow: a notice from each.
    const struct {
        const char *name;
        std::unique_ptr<StalledOutput> (*make)(emu::Terminal &);
        int notices;
    } cases[] = {{"pipe nobody reads", make<PipeOutput>, 2},
                 {"log socket nobody reads", make<SyslogOutput>, 1}};

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        emu::Terminal term;
        std::unique_ptr<StalledOutput> out = c.make(term);
        test::ServerProcess server(term, out->args(), out->server_fd());
        auto client = server.connect();
        client->send('T', page("Idle"));
        server.settle();

        // Each clock round trip of settle() would wait in vain while the
        // server sat in a write.
        server.type(std::vector<uint8_t>(kFloodKeys, SCAN_1));
        EXPECT_EQ(client->wait_packets(kFloodKeys).size(), static_cast<size_t>(kFloodKeys));
        const uint64_t frames = term.panel().frames;
        auto second = server.connect();
        second->send('T', page("Second"));
        server.settle();
        EXPECT_EQ(term.panel().frames, frames + 1) << "a new client's page is drawn";
        // The factory reset hands its lines on before the reboot request, but
        // waits for them only so long.
        term.key(SCAN_HOLD_PRESS);
        server.advance(HOLD_MS);
        term.key(SCAN_HOLD_RELEASE);
        EXPECT_TRUE(test::wait_until([&] { return !term.service_requests().empty(); }))
            << "no reboot request";

        // The reader comes back: the count comes without another line having
        // to be printed, and what is printed next follows it.
        std::string text;
        ASSERT_TRUE(read_until(*out, text, " lines dropped: ")) << text.substr(0, 2000);
        term.key(SCAN_2);
        server.settle();
        ASSERT_TRUE(read_until(*out, text, "key event 0x52\n")) << text.substr(text.size() - 2000);
        // Each output sends its notice when it next writes: the other one's
        // may come after this key's line.
        test::wait_until([&] {
            text += out->take();
            return count_of(text, kNoticeEnd) >= c.notices;
        });

        const std::string prefix = out->own_prefix();
        const Notice notice = find_notice(text, prefix);
        EXPECT_GT(notice.count, 0) << text.substr(0, 2000);
        EXPECT_EQ(count_of(text, kNoticeEnd), c.notices);
        EXPECT_GT(text.find("key event 0x52\n"), notice.at);
        EXPECT_GT(count_of(text.substr(0, notice.at), "key event 0x53\n"), 0) << "the kept lines came first";
        // Whole lines only: none cut short, none run into another.
        EXPECT_EQ(count_of(text, "key event"), count_of("\n" + text, "\nkey event 0x"));
        EXPECT_EQ(count_of(text, prefix + "L4 "), count_of("\n" + text, "\n" + prefix + "L4 "));
        EXPECT_GT(count_of(text, prefix + "L4 "), 0);
        EXPECT_TRUE(text.ends_with("\n"));
        EXPECT_TRUE(server.alive());
    }
}

}  // namespace
