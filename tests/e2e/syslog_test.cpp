// SPDX-License-Identifier: GPL-2.0-only
// The real server with --syslog: every log and trace line is one datagram to
// DIR/dev/log in the form "<PRI>Mmm dd hh:mm:ss uisvr[PID]: MSG", its
// priority from the log level or the kind of trace, its text unchanged but
// for the program's name, which the tag gives once; and nothing goes to
// standard output or error.
#include <memory>
#include <regex>
#include <unistd.h>

#include "platform/device_protocol.h"
#include "support/harness.h"

namespace {

constexpr uint8_t SCAN_1 = 0x53;
constexpr uint8_t SCAN_2 = 0x52;

struct Message {
    int priority;
    std::string text;
};

// The datagrams as messages; each must have the header, with the server's pid.
std::vector<Message> messages(test::LogSocket &log, int pid)
{
    const std::regex header(
        R"(<([0-9]+)>[A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] uisvr\[([0-9]+)\]: )");
    std::vector<Message> out;
    for (const std::string &datagram : log.take()) {
        std::smatch m;
        if (!std::regex_search(datagram, m, header, std::regex_constants::match_continuous)) {
            ADD_FAILURE() << "no header: " << datagram;
            continue;
        }
        EXPECT_EQ(std::stoi(m[2]), pid) << datagram;
        out.push_back({std::stoi(m[1]), m.suffix()});
    }
    return out;
}

// Adds what arrives to got until a message matches (real time, bounded): the
// log socket holds only a few datagrams, the server sends the rest as it is read.
bool collect_until(test::LogSocket &log, int pid, std::vector<Message> &got, const std::regex &text)
{
    return test::wait_until([&] {
        for (Message &m : messages(log, pid))
            got.push_back(std::move(m));
        return std::any_of(got.begin(), got.end(),
                           [&](const Message &m) { return std::regex_match(m.text, text); });
    });
}

std::string listing(const std::vector<Message> &got)
{
    std::string text;
    for (const Message &m : got)
        text += "<" + std::to_string(m.priority) + ">" + m.text + "\n";
    return text;
}

// Facility daemon (3) times 8, plus the severity.
constexpr int kError = 27, kWarning = 28, kNotice = 29, kInfo = 30, kDebug = 31;

TEST(Syslog, EachLineIsOneDatagramWithThePriorityOfItsLevelAndTheNameOnce)
{
    test::TempDir no_pictures;
    emu::TerminalOptions options;
    options.gpio = false;                  // an L1 line at start-up
    options.icons_dir = no_pictures.path;  // L4 lines
    emu::Terminal term(options);
    test::LogSocket log(term.path("dev/log"));
    test::ServerProcess server(term, {"--syslog"});
    auto client = server.connect();
    client->send('i', "disp\n<MName\n<i1\n<L\n");
    client->send('S', "ALPHABET");
    server.settle();
    term.key(SCAN_2);  // an L3 check point and the echo trace
    term.fail("glcd", DEV_OP_WRITE, 0, EIO);
    client->send('T', "disp\n<MFailing\n");
    server.settle();
    auto bad = server.connect();
    bad->send_raw("T-001");  // an L2 line
    server.settle();

    std::vector<Message> got;
    EXPECT_TRUE(collect_until(log, server.pid(), got, std::regex("L2 .*")));
    const struct {
        int priority;
        const char *text;  // the whole message
    } want[] = {
        {kError, R"(L1 back_light \(bl:[0-9]+\): SYS ERROR: No such file or directory)"},
        {kWarning,
         R"(L2 uiconn_process_cmd \(uisvr:[0-9]+\): request length -1 is negative: closing the connection)"},
        {kNotice, R"(L3 process_input_key \(uisvr:[0-9]+\): CHECK POINT)"},
        {kInfo,
         R"(L4 getBMPdata \(bmp:[0-9]+\): open /usr/etc/icon/startup.bmp failed! No such file or directory)"},
        {kInfo, R"(L4 main \(main:[0-9]+\): uisvr [0-9.]+ \(commit [^)]+\) serving /tmp/uisvr.0)"},
        {kDebug, R"(key event 0x52)"},
        {kDebug, R"(process_input_key\(\):[0-9]+: stext=2)"},
        {kDebug, R"(vk_window:oled_refresh:[0-9]+: sync fb)"},
        {kError, R"(write oled failed: Input/output error)"},
    };
    for (const auto &w : want) {
        SCOPED_TRACE(w.text);
        const std::regex text(w.text);
        const auto found = std::find_if(got.begin(), got.end(),
                                        [&](const Message &m) { return std::regex_match(m.text, text); });
        ASSERT_NE(found, got.end()) << listing(got);
        EXPECT_EQ(found->priority, w.priority);
    }
    for (const Message &m : got) {
        EXPECT_EQ(m.text.find('\n'), std::string::npos) << m.text;
        EXPECT_FALSE(m.text.starts_with("uisvr: ")) << "the tag names the program already: " << m.text;
    }
    EXPECT_EQ(server.output(), "") << "nothing on standard output or error";
}

TEST(Syslog, LogDaemonThatStartsLateOrRestartsIsFound)
{
    emu::Terminal term;
    test::ServerProcess server(term, {"--syslog"});
    auto client = server.connect();
    client->send('T', "disp\n<MIdle\n");
    server.settle();
    EXPECT_NE(
        server.output().find("uisvr: --syslog: " + term.path("dev/log") + ": No such file or directory\n"),
        std::string::npos)
        << server.output();

    // What went out while there was no daemon was counted, and the count comes first.
    auto log = std::make_unique<test::LogSocket>(term.path("dev/log"));
    term.key(SCAN_1);
    server.settle();
    std::vector<Message> got;
    ASSERT_TRUE(collect_until(*log, server.pid(), got, std::regex("key event 0x53"))) << listing(got);
    EXPECT_EQ(got.front().priority, kWarning);
    EXPECT_TRUE(std::regex_match(got.front().text,
                                 std::regex("[1-9][0-9]* lines dropped: output was not read in time")))
        << got.front().text;

    // The daemon restarts: a new socket at the same path.
    unlink(term.path("dev/log").c_str());
    log = std::make_unique<test::LogSocket>(term.path("dev/log"));
    term.key(SCAN_1);
    server.settle();
    got.clear();
    ASSERT_TRUE(collect_until(*log, server.pid(), got, std::regex("key event 0x53"))) << listing(got);
    EXPECT_EQ(listing(got).find("lines dropped"), std::string::npos) << "nothing was lost";
}

}  // namespace
