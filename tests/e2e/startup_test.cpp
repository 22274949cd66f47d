// SPDX-License-Identifier: GPL-2.0-only
// The real server binary under an emulated terminal: start-up on the
// devices, the clock protocol, options.
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

#include "support/harness.h"

namespace {

using emu::DeviceRequest;

// One device request as a test expects it. The op decides which fields expect_requests compares: 1
// uses the request number and the ints of the payload, 2 the request number and the single value,
// 3 neither of them.
struct Expect {
    uint32_t op;
    uint32_t request;
    std::vector<int32_t> ints;  // the pointer argument, or {value} for an integer argument
};

// Compares only the leading want.size() requests, so extra ones in got pass; a caller that needs
// an exact sequence checks the size itself. A list that is too short ends this helper alone, and
// the calling test goes on.
void expect_requests(const std::vector<DeviceRequest> &got, const std::vector<Expect> &want)
{
    ASSERT_GE(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_EQ(got[i].op, want[i].op);
        // For a write only the length is compared, which is why {3, 0, {}} is enough in a want
        // list. The length is 160 * 128 * 3 bytes, matching the ranges 0 to 159 and 0 to 127 in
        // frame below.
        if (want[i].op == 3) {
            EXPECT_EQ(got[i].payload.size(), 61440u);
            continue;
        }
        EXPECT_EQ(got[i].request, want[i].request);
        if (want[i].op == 2)
            EXPECT_EQ(std::vector<int32_t>{got[i].value}, want[i].ints);
        else
            EXPECT_EQ(got[i].ints(), want[i].ints);
    }
}

// The requests that drawing one frame makes, in order: three control requests, then the write of
// the pixels.
const std::vector<Expect> frame = {{1, 161, {0, 159, 0, 127}}, {1, 8, {0}}, {2, 12, {1}}, {3, 0, {}}};
const std::vector<int32_t> bright = {171, 74, 203};

// Takes the left side by value, so joining sequences extends a copy and the shared constants stay
// as they are.
std::vector<Expect> operator+(std::vector<Expect> a, const std::vector<Expect> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Startup, DisplaySequenceOnTheDevice)
{
    emu::Terminal term;
    test::ServerProcess server(term);
    server.settle();

    // 2 + 4 + 2 + 4 + 1 = 13 requests. The frame sequence occurs twice, which agrees with the
    // panel's count of 2 frames below.
    std::vector<Expect> want = std::vector<Expect>{{1, 161, {0, 127, 0, 159}}, {1, 8, {0}}} + frame +
                               std::vector<Expect>{{1, 2, {1}}, {1, 14, bright}} + frame +
                               std::vector<Expect>{{1, 14, bright}};
    expect_requests(term.requests("glcd"), want);
    EXPECT_EQ(term.requests("glcd").size(), want.size());

    // The payload is compared in pieces: the first four bytes as the integer 7, then byte 4 as 1.
    // The last three bytes are not looked at.
    auto gpio = term.requests("gpio");
    ASSERT_EQ(gpio.size(), 1u);
    EXPECT_EQ(gpio[0].request, 1u);
    EXPECT_EQ(gpio[0].payload.size(), 8u);
    EXPECT_EQ(gpio[0].ints()[0], 7);
    EXPECT_EQ(gpio[0].payload[4], 1);

    EXPECT_TRUE(term.panel().on);
    EXPECT_EQ(term.panel().frames, 2u);
    EXPECT_EQ(term.backlight().state, 1);
}

TEST(Startup, TimersRunAtTheirDueTimesDuringAnAdvance)
{
    emu::Terminal term;
    test::ServerProcess server(term);
    server.settle();
    // Drops the start-up requests, so that the empty list expected at 29999 speaks for this
    // advance alone.
    term.clear_requests();

    // The clock still stands at 0 after start-up, and advance returns the new time. One step short
    // of 30000 nothing may reach the display; the next single step must bring the request.
    EXPECT_EQ(server.advance(29999), 29999);
    EXPECT_TRUE(term.requests("glcd").empty());
    EXPECT_EQ(server.advance(1), 30000);
    expect_requests(term.requests("glcd"), {{1, 14, {17, 17, 17}}});

    // Both power steps and the whole blinking phase within one advance.
    term.clear_requests();
    EXPECT_EQ(server.advance(60000), 90000);
    expect_requests(term.requests("glcd"), {{1, 14, {17, 17, 17}}, {1, 2, {0}}});
    EXPECT_FALSE(term.panel().on);
    EXPECT_EQ(term.backlight().state, 0);
    // 3000 requests over 60000 ms are one per 20 ms on average. A timer that fired only once at
    // the end of a long advance would fall far short of this count.
    EXPECT_EQ(term.requests("gpio").size(), 3000u);
}

// Shared by the tests that need proof of a served client. The settle before the count is read
// keeps whatever connecting causes out of it, so the page must account for exactly one new frame.
void expect_client_page_shown(emu::Terminal &term, test::ServerProcess &server)
{
    auto client = server.connect();
    ASSERT_TRUE(client->connected());
    server.settle();
    uint64_t frames = term.panel().frames;
    client->send('T', "disp\n<MHello\n");
    server.settle();
    EXPECT_EQ(term.panel().frames, frames + 1);
    EXPECT_TRUE(server.alive());
}

TEST(Startup, ClientPageReachesTheDisplay)
{
    emu::Terminal term;
    test::ServerProcess server(term);
    expect_client_page_shown(term, server);
}

// A failed start-up is logged by main, and the loop still serves what was
// registered before the failing step.
TEST(Startup, FailedStartUpIsLoggedAndClientsAreStillServed)
{
    emu::Terminal term;
    // Removed before the server starts, so that opening the keypad is the step that fails.
    unlink(term.path("dev/kbd").c_str());
    test::ServerProcess server(term);
    expect_client_page_shown(term, server);

    const std::string out = server.output();
    const std::regex keypad_line("uisvr: L1 uisvr_init \\(uisvr:[0-9]+\\): SYS ERROR: No such file or "
                                 "directory\n");
    const std::regex failed_line("uisvr: L4 main \\(main:[0-9]+\\): UI sever initialize failed!\n");
    std::smatch keypad, failed;
    ASSERT_TRUE(std::regex_search(out, keypad, keypad_line)) << out;
    ASSERT_TRUE(std::regex_search(out, failed, failed_line)) << out;
    // The cause must be logged before main's summary of the failure.
    EXPECT_LT(keypad.position(0), failed.position(0));
}

struct Ended {
    int status;  // exit status, -1 when killed by a signal
    std::string output;
};

// Runs the server to its end (bounded: one that keeps running is killed and
// fails the test) with its output in a file.
Ended run_server(const std::vector<std::string> &args)
{
    // A writable array, because mkstemp puts the real name in place of the X's.
    char log_path[] = "/tmp/uisvr-startup-XXXXXX";
    const int log = mkstemp(log_path);
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv{const_cast<char *>(UISVR_BINARY)};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        dup2(log, 1);
        dup2(log, 2);
        execv(UISVR_BINARY, argv.data());
        // Reached only when execv fails. _exit leaves the child without running the test program's
        // exit handlers or flushing its copied buffers, and 127 matches no status the tests
        // expect.
        _exit(127);
    }
    int status = 0;
    // WNOHANG turns the wait into a poll that can time out. The poll that succeeds also reaps the
    // child and fills in status.
    if (!test::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(20))) {
        ADD_FAILURE() << "the server is still running";
        kill(pid, SIGKILL);
        // Reaps the killed child; its status then counts as ended by a signal and becomes -1
        // below.
        waitpid(pid, &status, 0);
    }
    close(log);
    std::ifstream in(log_path);
    std::string output{std::istreambuf_iterator<char>(in), {}};
    unlink(log_path);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(Startup, Options)
{
    EXPECT_EQ(run_server({"--help"}).status, 0);
    EXPECT_EQ(run_server({"--version"}).status, 0);
    EXPECT_EQ(run_server({"--no-such-option"}).status, 2);
    EXPECT_EQ(run_server({"--log-level"}).status, 2);
}

// The reason is on standard error for whoever started the server (an init
// script) even when the log goes to the system log, which has it too.
TEST(Startup, MissingDisplayEndsTheProcessWithStatusOneAndSaysWhy)
{
    const std::string reason = "open /dev/glcd failed: No such file or directory: exiting";
    for (const bool syslog : {false, true}) {
        SCOPED_TRACE(syslog ? "--syslog" : "standard error");
        emu::Terminal term;
        test::LogSocket log(term.path("dev/log"));
        unlink(term.path("dev/glcd").c_str());
        std::vector<std::string> args{"--root", term.root(), "--virtual-time"};
        if (syslog)
            args.push_back("--syslog");
        const Ended ended = run_server(args);
        EXPECT_EQ(ended.status, 1);
        EXPECT_NE(ended.output.find("uisvr: " + reason + "\n"), std::string::npos) << ended.output;
        const std::vector<std::string> datagrams = log.take();
        EXPECT_EQ(std::count_if(datagrams.begin(), datagrams.end(),
                                [&](const std::string &d) {
                                    return d.starts_with("<27>") && d.ends_with("]: " + reason);
                                }),
                  syslog ? 1 : 0);
    }
}

// Whatever stands at tmp/uisvr.0 that is not a stale socket stays as it is,
// and a server that cannot listen there ends instead of running unreachable.
TEST(Startup, ClientSocketPathTakenByAnotherFileEndsTheProcessAndLeavesTheFile)
{
    const struct {
        const char *name;
        // Puts the obstacle at path; beside is a second name in the same directory, used as the
        // target of the symlinks.
        void (*plant)(const std::string &path, const std::string &beside);
    } cases[] = {
        {"regular file", [](const std::string &path, const std::string &) { std::ofstream(path) << "mine"; }},
        {"symlink to a file",
         [](const std::string &path, const std::string &beside) {
             std::ofstream(beside) << "mine";
             std::filesystem::create_symlink(beside, path);
         }},
        {"dangling symlink",
         [](const std::string &path, const std::string &beside) {
             std::filesystem::create_symlink(beside, path);
         }},
        {"directory",
         [](const std::string &path, const std::string &) { std::filesystem::create_directory(path); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        emu::Terminal term;
        const std::string path = term.path("tmp/uisvr.0"), beside = term.path("tmp/other");
        c.plant(path, beside);
        // symlink_status does not follow links, so both symlink cases are recorded as links,
        // whether or not their target exists.
        const auto before = std::filesystem::symlink_status(path).type();

        const Ended ended = run_server({"--root", term.root(), "--virtual-time"});
        EXPECT_EQ(ended.status, 1);
        EXPECT_NE(ended.output.find("FAILED: " + path + " is not a socket: left as it is\n"),
                  std::string::npos)
            << ended.output;
        EXPECT_NE(
            ended.output.find("uisvr: cannot listen on /tmp/uisvr.0: no client can be served, exiting\n"),
            std::string::npos)
            << ended.output;
        EXPECT_EQ(std::filesystem::symlink_status(path).type(), before);
        // Among the cases only "symlink to a file" creates this file. Its content shows that the
        // server did not write through the link.
        if (std::filesystem::is_regular_file(beside)) {
            std::ifstream kept(beside);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "mine");
        }
        EXPECT_TRUE(term.requests("glcd").empty()) << "nothing was drawn";
    }
}

// Started with its standard descriptors closed (as a careless init may start
// it), the server must not give their numbers to a device or a socket, where
// its log lines would go: they hold /dev/null, and clients are served.
TEST(Startup, ClosedStandardDescriptorsAreHeldByDevNull)
{
    emu::Terminal term;
    const std::string wrapper = term.path("closed-stdio.sh");
    // The script closes descriptors 0, 1 and 2 and runs its arguments as a command. Through exec
    // the command keeps the shell's process id.
    std::ofstream(wrapper) << "#!/bin/sh\nexec \"$@\" <&- >&- 2>&-\n";
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    const char *outer = getenv("UISVR_TEST_WRAPPER");
    // A wrapper already set is kept as the first argument of the script, so it still runs around
    // the server, now with the descriptors closed.
    setenv("UISVR_TEST_WRAPPER", (wrapper + " " + (outer ? outer : "")).c_str(), 1);
    test::ServerProcess server(term);
    expect_client_page_shown(term, server);
    for (int fd : {0, 1, 2}) {
        const std::string link = "/proc/" + std::to_string(server.pid()) + "/fd/" + std::to_string(fd);
        std::error_code error;
        // With the error code a closed descriptor yields an empty path and a failed comparison
        // with its reason, instead of an exception.
        EXPECT_EQ(std::filesystem::read_symlink(link, error), "/dev/null") << fd << " " << error.message();
    }
}

}  // namespace
