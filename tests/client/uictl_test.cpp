// SPDX-License-Identifier: GPL-2.0-only
// uictl, the client library and the demo against the real server under an
// emulated terminal: what the commands do on the devices, events from the
// keypad, requests in pieces, and a server that goes away.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "monitor.h"
#include "support/harness.h"
#include "uiclient.h"

namespace {

using namespace std::chrono_literals;
using ui = uiclient::client;
using call = std::function<std::error_code(ui &)>;

// Returns the whole file as it stands now. A file that is missing or still empty gives an empty
// string and no error, so a test can poll the output of a program that has only just been started.
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A client program run with its standard output and error in files of the root,
// and `env` ("NAME=value") added to its environment.
class Program {
public:
    // Starts the program at once and returns without waiting for it. `input` becomes the whole of
    // its standard input, so it meets end of file after the last byte, or right away when `input`
    // is empty.
    Program(emu::Terminal &term, const char *binary, const std::vector<std::string> &args,
            const std::string &input = {}, std::vector<std::string> env = {})
    {
        // Counted over the whole test process and not per terminal, so two programs under one root
        // get different names, such as run1.out and run2.out, and neither truncates the other's
        // output.
        static int runs = 0;
        const std::string base = term.path("run" + std::to_string(++runs));
        out_path_ = base + ".out";
        err_path_ = base + ".err";
        // The temporary stream is closed at the end of this statement, so the input is complete on
        // disk before the child opens it.
        std::ofstream(base + ".in") << input;

        std::vector<std::string> argv_strings{binary};
        argv_strings.insert(argv_strings.end(), args.begin(), args.end());
        // These are only pointers into argv_strings, which must neither grow nor go out of scope
        // before execv has read them. The terminating null that execv needs is added after the
        // loop.
        std::vector<char *> argv;
        for (auto &a : argv_strings)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // Only the copies that dup2 makes on 0, 1 and 2 outlive execv. The descriptors opened
            // here carry O_CLOEXEC and vanish with it, so the program starts without extra open
            // files.
            dup2(open((base + ".in").c_str(), O_RDONLY | O_CLOEXEC), 0);
            dup2(open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), 1);
            dup2(open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), 2);
            // putenv keeps the pointer and does not copy the string, so `env` has to last until
            // execv. As this runs in the child, the environment of the test process does not
            // change.
            for (std::string &e : env)
                putenv(e.data());
            execv(argv[0], argv.data());
            // Reached only if execv failed. _exit leaves without running the test process's exit
            // handlers in the child, and wait() then reports 127, as a shell does for a command it
            // cannot run.
            _exit(127);
        }
    }
    // Kills and reaps a program that was not waited for to its end, so that a test leaving early
    // through an ASSERT leaves no process behind. After a successful wait() pid_ is -1 and nothing
    // is done.
    ~Program()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // The exit status, or -1 if the program is still running after 20 s.
    int wait()
    {
        // Polls with WNOHANG so that a program that hangs fails the test instead of blocking it. A
        // death by signal is told as 128 plus its number: SIGTERM, 15, gives 143. On a timeout
        // pid_ is kept, and the destructor still ends the program.
        int status = 0;
        const bool ended = test::wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 20s);
        if (!ended)
            return -1;
        // The child has been reaped and its pid may be given to another process, so it is
        // forgotten here. Calls to signal() and running() belong before a wait() that succeeds.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Whether it has not ended yet (it stays to be waited for).
    bool running()
    {
        // With WNOHANG, waitid also returns 0 when the child has not ended, and only si_pid tells
        // the two apart, which is why `info` starts zeroed. WNOWAIT leaves an ended child
        // unreaped, so wait() can still fetch its status.
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }
    void signal(int sig) { kill(pid_, sig); }
    // May be called while the program runs, but then holds only what it has written out so far.
    // For the full text, call wait() first.
    std::string out() const { return read_file(out_path_); }
    std::string err() const { return read_file(err_path_); }

private:
    pid_t pid_ = -1;
    std::string out_path_, err_path_;
};

// Fixture of one emulated terminal with a real server on it, made anew for each test. Tests start
// uictl against the terminal's root, press keys through `term`, and use the panel's frame counter
// to learn when a command has taken effect.
class Uictl : public ::testing::Test {
protected:
    void SetUp() override { server.settle(); }  // past the start-up frames
    std::unique_ptr<Program> start(std::vector<std::string> args, const std::string &input = {})
    {
        // The root goes before the caller's arguments because it is an option of uictl itself and
        // not of the command that follows.
        args.insert(args.begin(), {"--root", term.root()});
        return std::make_unique<Program>(term, UICTL_BINARY, args, input);
    }
    // Runs uictl to the end and lets the server carry out what it sent.
    int run(std::vector<std::string> args, const std::string &input = {})
    {
        // The output files are read through the Program, which goes at the end of this call, so
        // the error text is copied to last_err for the caller's messages.
        auto p = start(std::move(args), input);
        const int status = p->wait();
        last_err = p->err();
        // Some tests stop the server on purpose and still run uictl, and there is then nothing to
        // settle.
        if (server.alive())
            server.settle();
        return status;
    }
    uint64_t frames() { return term.panel().frames; }
    // Waits for at least n frames, so it also passes when too many were drawn. A test that needs
    // an exact number settles the server afterwards and compares frames() itself.
    bool frames_reach(uint64_t n)
    {
        return test::wait_until([&] { return frames() >= n; });
    }

    // Declared before the server, which is built on it: members are destroyed in reverse order, so
    // the server goes while its terminal still exists.
    emu::Terminal term;
    test::ServerProcess server{term};
    std::string last_err;
};

TEST_F(Uictl, CommandsReachTheDisplay)
{
    // In `args` a newline is written as a backslash and an n, which uictl decodes. `input` is its
    // standard input, read for the text "-", and holds real newlines. new_frames is the exact
    // number of frames for the whole run: the row with input, set-input and scroll sends three
    // commands over one connection and expects 3.
    const struct {
        std::vector<std::string> args;
        std::string input;
        uint64_t new_frames;
    } cases[] = {
        {{"page", "disp\\n<MHello\\nnotify\\n<S \\n"}, "", 1},
        {{"fullpage", "-"}, "disp\n<MFrom stdin\n", 1},
        {{"menu", "Title\\nOne\\nTwo"}, "", 1},
        {{"icon", "mute", "on"}, "", 1},
        {{"icon", "call", "off"}, "", 1},
        {{"volume", "3"}, "", 1},
        {{"volume", "off"}, "", 1},
        {{"raw", "T", "disp\\n<MRaw\\n"}, "", 1},
        {{"input", "disp\\n<MNumber\\n<i1\\n<M\\n", "set-input", "42", "scroll", "0"}, "", 3},
        {{"wallpaper"}, "", 0},  // shows with the next frame
        {{"method", "dtmf", "preset", "5", "submit"}, "", 0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.args[0]);
        const uint64_t before = frames();
        EXPECT_EQ(run(tc.args, tc.input), 0) << last_err;
        // Waiting finds too few frames, and the comparison after settling finds too many. For rows
        // that expect 0 the wait passes at once, and only the comparison tests anything.
        EXPECT_TRUE(frames_reach(before + tc.new_frames));
        server.settle();
        EXPECT_EQ(frames() - before, tc.new_frames);
    }

    // Drops what the commands above sent to the devices, so the last "glcd" request looked at
    // below comes from switching the display off.
    term.clear_requests();
    EXPECT_EQ(run({"display", "off"}), 0) << last_err;
    ASSERT_TRUE(test::wait_until([&] { return !term.panel().on; }));
    const auto requests = term.requests("glcd");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().op, 1u);
    EXPECT_EQ(requests.back().request, 2u);
    EXPECT_EQ(requests.back().ints(), std::vector<int32_t>{0});

    const uint64_t before = frames();
    EXPECT_EQ(run({"display", "on"}), 0) << last_err;
    EXPECT_TRUE(frames_reach(before + 1)) << "the frame is sent again";
}

TEST_F(Uictl, EventsPrintsTheKeysOfItsPage)
{
    const uint64_t before = frames();
    auto events = start({"events", "--page", "disp\\n<MKeys\\n", "--count", "2", "--timeout", "20000"});
    // The frame shows that the page is up. A key pressed earlier could arrive before uictl holds
    // the screen, and its event would be missing from the count of 2.
    ASSERT_TRUE(frames_reach(before + 1));
    term.key(0x42);  // '5'
    term.key(0x11);  // select
    EXPECT_EQ(events->wait(), 0) << events->err();
    EXPECT_EQ(events->out(), "K 5\nK S\n");
}

TEST_F(Uictl, InputScreenMethodAndEventsOnOneConnection)
{
    const uint64_t before = frames();
    // set-input '' redraws once "method" has been carried out.
    auto p = start({"input", "disp\\n<MName\\n<i1\\n<M\\n", "method", "alphabet", "set-input", "", "events",
                    "--count", "3", "--timeout", "20000"});
    // One frame comes from the input screen and one from set-input. The method draws none, so
    // waiting for the first frame alone could let the keys come before the method is set.
    ASSERT_TRUE(frames_reach(before + 2));
    term.key(0x52);  // '2'
    term.key(0x52);  // '2' again: 'a'
    term.key(0x11);  // select submits
    EXPECT_EQ(p->wait(), 0) << p->err();
    EXPECT_EQ(p->out(), "K 2\nK 2\nI a\n");
}

// The scroll counts steps from the first item and the choice counts items from 1, without the
// title: two steps down from "One" is "Three", reported as C 3.
TEST_F(Uictl, MenuChoiceFollowsTheScroll)
{
    const uint64_t before = frames();
    auto p = start({"menu", "Settings\\nOne\\nTwo\\nThree", "scroll", "2", "events", "--count", "1",
                    "--timeout", "20000"});
    ASSERT_TRUE(frames_reach(before + 2));
    term.key(0x11);
    EXPECT_EQ(p->wait(), 0) << p->err();
    EXPECT_EQ(p->out(), "C 3\n");
}

// The library's composite menus against the server's own walk of the
// selection: the select key at once reports the line asked for, also past
// lines longer than a screen row (26 characters, tags included) and under a
// long title, where the selection takes more than one step a line.
TEST_F(Uictl, CompositeMenuSelectsTheLineTheSelectKeyReports)
{
    using items = std::vector<std::string>;
    // 40 characters, well over the 26 of a row, so the same string serves as an item and as a
    // title that does not fit one row.
    const std::string long_item(40, 'x');
    const struct {
        // `send` makes the one library call under test, through the overload that takes the whole
        // text or the one that takes title and items apart. `choice` is both the line asked for
        // and the one the select key must report, counted from 1 without the title.
        const char *name;
        call send;
        int choice;
    } cases[] = {
        {"first line", [](ui &c) { return c.menu("Menu\nOne\nTwo\nThree", 1); }, 1},
        {"second line", [](ui &c) { return c.menu("Menu\nOne\nTwo\nThree", 2); }, 2},
        {"last line", [](ui &c) { return c.menu("Menu\nOne\nTwo\nThree", 3); }, 3},
        {"past a long line", [&](ui &c) { return c.menu("Menu\n" + long_item + "\nTwo\nThree", 3); }, 3},
        {"under a long title", [&](ui &c) { return c.menu(long_item + "\nOne\nTwo", 1); }, 1},
        {"past lines of 27 and 28 characters",
         [](ui &c) {
             // Just over the row's 26 characters, at 27 and 28, where a miscount of the steps by
             // one would show. "End" is the third item.
             return c.menu("Menu\n" + std::string(27, 'a') + "\n" + std::string(28, 'b') + "\nEnd", 3);
         },
         3},
        {"items, the third",
         [](ui &c) {
             return c.menu("Menu", items{"One", "Two", "Three"}, 3);
         },
         3},
        {"items after a long one",
         [&](ui &c) {
             return c.menu("Menu", items{"One", long_item, "Three", "Four"}, 4);
         },
         4},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        // A new connection for each case, so neither a selection nor an unread event is left over
        // from the case before.
        uiclient::client lib;
        ASSERT_FALSE(lib.connect(uiclient::socket_path(term.root())));
        ASSERT_FALSE(tc.send(lib));
        // The menu and its scroll must be carried out before the key is pressed, or select would
        // report a line on the way. The second settle lets the server handle the key before the
        // event is read.
        server.settle();
        term.key(0x11);  // select
        server.settle();
        std::optional<uiclient::event> ev;
        // The call succeeding and an event being there are checked separately, as `ev` may be
        // empty without an error code.
        ASSERT_FALSE(lib.next_event(ev, 5s));
        ASSERT_TRUE(ev);
        EXPECT_EQ(ev->kind, uiclient::event_kind::choice);
        EXPECT_EQ(ev->choice, tc.choice);
    }
}

// An input screen and its method from one call: the keys right after it
// type in that method, on every kind of input screen.
TEST_F(Uictl, CompositeInputScreenTypesInItsMethod)
{
    using uiclient::input_method;
    const std::string markup = uiclient::page().line("Name").edit_line().str();
    const struct {
        // The four calls share one signature, so a pointer to the member function lets one loop
        // test them all. The keys are the same in each row: pressing '2' twice gives "a" in the
        // alphabet method, where the second press changes the character, and "22" in dtmf, where
        // each press adds a digit.
        std::error_code (ui::*screen)(std::string_view, input_method);
        input_method method;
        const char *typed;
    } cases[] = {
        {&ui::input_screen, input_method::alphabet, "a"},
        {&ui::masked_input, input_method::alphabet, "a"},
        {&ui::full_input, input_method::dtmf, "22"},
        {&ui::full_masked_input, input_method::alphabet, "a"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.typed);
        uiclient::client lib;
        ASSERT_FALSE(lib.connect(uiclient::socket_path(term.root())));
        ASSERT_FALSE((lib.*tc.screen)(markup, tc.method));
        server.settle();
        for (const uint8_t key : {0x52, 0x52, 0x11})  // '2' twice, select
            term.key(key);
        server.settle();
        std::vector<uiclient::event> events;
        // The key presses are reported too, so the loop reads on until the latest event is the
        // submitted input, which the select key causes last.
        ASSERT_TRUE(test::wait_until([&] {
            lib.read_events(events);
            return !events.empty() && events.back().kind == uiclient::event_kind::input;
        }));
        EXPECT_EQ(events.back().text, tc.typed);
    }
}

TEST_F(Uictl, HoldKeepsTheScreenUntilInterrupted)
{
    // The count once the other client's page is shown. The later waits add to it: 1 for the held
    // page, 2 for the display woken by the key, 3 for the other page coming back.
    const uint64_t before = frames() + 1;
    auto other = server.connect();
    other->send('T', "disp\n<MOther\n");
    ASSERT_TRUE(frames_reach(before));

    auto held = start({"--hold", "page", "disp\\n<MHeld\\n"});
    ASSERT_TRUE(frames_reach(before + 1));
    term.key(0x42);
    ASSERT_TRUE(frames_reach(before + 2)) << "the key wakes the display";
    EXPECT_TRUE(other->packets().empty()) << "the held page has the keys";

    // Ending the program closes its connection, which gives the screen back. How it ended does not
    // matter here, so the status is not checked. The same key as before now reaches the other
    // client, which got nothing while the page was held.
    held->signal(SIGTERM);
    held->wait();
    EXPECT_TRUE(frames_reach(before + 3)) << "the other page comes back";
    term.key(0x42);
    EXPECT_EQ(other->wait_packets(1), (std::vector<test::Packet>{{'K', "5"}}));

    // With a time to hold, the program ends by itself and with status 0, without a signal.
    EXPECT_EQ(run({"--hold-ms", "1", "page", "disp\\n<MBrief\\n"}), 0) << last_err;
}

TEST_F(Uictl, RequestWrittenOneByteAtATimeShowsWhenWhole)
{
    auto slow = server.connect();
    const std::string request = test::frame_request('T', "disp\n<MSlow\n");
    const uint64_t before = frames();
    for (const char c : request) {
        // Checked before each byte, the last one included, so an incomplete request that drew
        // anything would fail here. Settling after each byte makes the server take it in by itself
        // instead of finding several joined together.
        EXPECT_EQ(frames(), before);
        slow->send_raw(std::string_view(&c, 1));
        server.settle();
    }
    EXPECT_EQ(frames(), before + 1);
}

TEST_F(Uictl, UsageErrorsExitTwoBeforeConnecting)
{
    // With no server, an attempt to connect would end with status 1, as ServerGoneAway shows.
    // Status 2 therefore proves that the arguments were refused first.
    server.stop();
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"bogus"},
        {"page"},
        {"icon", "mute"},
        {"icon", "volume", "on"},
        {"volume", "6x"},
        {"method", "ALPHABET"},
        {"preset", "0"},
        {"display", "dim"},
        {"raw", "AB", "x"},
        {"events", "--count"},
        {"page", std::string(10000, 'x')},
        {"--hold-ms", "-1", "submit"},
    };
    for (const auto &args : bad) {
        SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
        EXPECT_EQ(run(args), 2);
        EXPECT_NE(last_err.find("Try 'uictl --help'"), std::string::npos) << last_err;
    }
    // Help needs no server either: it is asked for with the server stopped and still exits 0.
    auto help = start({"--help"});
    EXPECT_EQ(help->wait(), 0);
    EXPECT_NE(help->out().find("uictl events --page"), std::string::npos);
}

// The help tells every command and every option on a line of its own,
// "events" with its options.
TEST_F(Uictl, HelpHasALineForEveryCommandAndOption)
{
    auto help = start({"--help"});
    ASSERT_EQ(help->wait(), 0);
    const std::string out = help->out();
    // Each text ends with its newline, so words added to the end of a help line fail the test as
    // well. Changes to the help have to be repeated here, spacing included.
    for (const char *line :
         {"  --hold-ms MS    keep it open for MS milliseconds\n",
          "  page TEXT                 text page under the title bar\n",
          "  display lock|unlock|on|off  hold the display on, release it, wake it, switch it off\n",
          "  events [--count N] [--timeout MS] [--page TEXT]\n"
          "                            print what the server sends, one line each:\n",
          "  --tap PATH                bind PATH and read a server started with --tap PATH\n",
          "  --count N                 stop after N records\n",
          "  --timeout MS              stop after MS ms (fewer than N records by then: status 1)\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

TEST_F(Uictl, OptionErrorsReadLikeTheServers)
{
    server.stop();
    // `message` is the first line of the error only. The loop adds the closing hint and compares
    // all of standard error, so one more line of output also fails. The text of 10000 bytes is one
    // over the limit of 9999.
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--bogus", "submit"}, "uictl: unknown option '--bogus'\n"},
        {{"--bogus=1", "submit"}, "uictl: unknown option '--bogus=1'\n"},
        {{"--sock", "x", "submit"}, "uictl: unknown option '--sock'\n"},
        {{"-s", "x", "submit"}, "uictl: unknown option '-s'\n"},
        {{"--hold-ms"}, "uictl: option '--hold-ms' needs a value\n"},
        {{"--hold=1", "submit"}, "uictl: option '--hold' takes no value\n"},
        {{"--hold-ms=x", "submit"}, "uictl: --hold-ms must be a number from 0 to 1000000000, not 'x'\n"},
        {{"bogus"}, "uictl: unknown command 'bogus'\n"},
        // The options of "events" and "monitor".
        {{"events", "--count", "0"}, "uictl: --count must be a number from 1 to 1000000000, not '0'\n"},
        {{"events", "--timeout", "1", "--page"}, "uictl: --page needs a value\n"},
        {{"events", "--page", std::string(10000, 'x')}, "uictl: text of 10000 bytes is longer than 9999\n"},
        {{"monitor", "--timeout", "-1"},
         "uictl: --timeout must be a number from 0 to 1000000000, not '-1'\n"},
        {{"monitor", "--count", "2", "--tap"}, "uictl: --tap needs a value\n"},
        {{"monitor", "--count", "2", "page", "x"},
         "uictl: monitor takes --http, --tap, --count and --timeout, not 'page'\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(run(c.args), 2);
        EXPECT_EQ(last_err, std::string(c.message) + "Try 'uictl --help'.\n");
    }
}

TEST_F(Uictl, ServerGoneAway)
{
    const uint64_t before = frames();
    uiclient::client lib;
    ASSERT_FALSE(lib.connect(uiclient::socket_path(term.root())));
    ASSERT_FALSE(lib.text_page("disp\n<MLibrary\n"));
    // Each client's frame shows that it is connected and has its page up, so stopping the server
    // catches both waiting for events and not still connecting.
    ASSERT_TRUE(frames_reach(before + 1));
    auto events = start({"events", "--page", "disp\\n<MWaiting\\n"});
    ASSERT_TRUE(frames_reach(before + 2));

    server.stop();
    std::optional<uiclient::event> ev;
    // The library must tell the loss to a call that waits, and again to a later call that sends,
    // as an error code and not by a signal or a hang.
    const std::error_code ec = lib.next_event(ev, 20s);
    EXPECT_EQ(ec, uiclient::errc::disconnected);
    EXPECT_EQ(lib.text_page("x"), uiclient::errc::disconnected);

    EXPECT_EQ(events->wait(), 1);
    EXPECT_NE(events->err().find("the server closed the connection"), std::string::npos) << events->err();

    EXPECT_EQ(run({"page", "disp\\n<MNobody\\n"}), 1);
    EXPECT_NE(last_err.find("cannot connect to " + term.path("tmp/uisvr.0")), std::string::npos) << last_err;
}

// uictl monitor's lines, one per kind of record and of decoded payload.
TEST(UictlMonitor, ALineForEveryKindOfRecord)
{
    // `t` is in milliseconds and printed in seconds, so 1520 becomes 1.520. The two flags show F
    // and P where true and a dash where false or absent. Menu lines are joined with bars, while
    // single texts are quoted. The backslash and newline of "a\b" are printed as two backslashes
    // and \x0a, and U+00E9 as the single byte \xe9.
    const struct {
        const char *record;
        const char *line;
    } rows[] = {
        {R"({"t":0,"kind":"open","conn":1,"focus":true,"primary":true,"pid":4211,"program":"uidemo"})",
         "     0.000 #1 FP open    uidemo (pid 4211)"},
        {R"({"t":1520,"kind":"close","conn":12,"focus":false,"primary":true,"pid":-1,"program":""})",
         "     1.520 #12 -P close    (pid -1)"},
        {R"({"t":7,"kind":"request","conn":2,"focus":true,"primary":false,"cmd":"M","lines":["menu","1 Mute","caf\u00e9"]})",
         "     0.007 #2 F- request M menu | 1 Mute | caf\\xe9"},
        {R"({"t":0,"kind":"request","conn":1,"cmd":"B","icon":"mute","state":"on"})",
         "     0.000 #1 -- request B icon mute on"},
        {R"({"t":0,"kind":"request","conn":1,"cmd":"B","icon":"volume","level":-1})",
         "     0.000 #1 -- request B icon volume level -1"},
        {R"({"t":0,"kind":"request","conn":1,"cmd":"B","icon":9})", "     0.000 #1 -- request B icon 9"},
        {R"({"t":0,"kind":"request","conn":1,"cmd":"o","power":"lock","dropped":3})",
         "     0.000 #1 -- request o power lock (3 records lost before)"},
        {R"({"t":0,"kind":"request","conn":1,"cmd":"o","power":null})",
         "     0.000 #1 -- request o power (none)"},
        {R"({"t":0,"kind":"request","conn":1,"cmd":"S","text":"a\\b\n"})",
         "     0.000 #1 -- request S \"a\\\\b\\x0a\""},
        {R"({"t":0,"kind":"packet","conn":1,"type":"I","text":"****","length":4})",
         "     0.000 #1 -- packet  I \"****\""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.record);
        EXPECT_EQ(uitools::monitor_line(nlohmann::json::parse(row.record)), row.line);
    }
}

// Lines of a monitor's output with the pids made equal.
std::vector<std::string> monitor_lines(const std::string &out)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    // Pids differ from run to run, so "pid 4211" becomes "pid N" and whole lines can be compared.
    // A pid of -1 does not match the pattern and stays visible.
    for (std::string line; std::getline(in, line);)
        lines.push_back(std::regex_replace(line, std::regex("pid [0-9]+"), "pid N"));
    return lines;
}

// A server run by hand with --tap PATH: the monitor binds PATH and prints
// two uictl runs, the second on a masked screen whose entry is only stars.
TEST(UictlMonitor, ReadsTheTapOfAServerRunByHand)
{
    emu::Terminal term;
    const std::string tap = term.path("tap");
    // The monitor has to come first, because it creates the socket at PATH that the server is then
    // given. 11 is the number of lines expected below, so the monitor ends by itself after the
    // last close.
    Program monitor(term, UICTL_BINARY, {"monitor", "--tap", tap, "--count", "11", "--timeout", "20000"});
    ASSERT_TRUE(test::wait_until([&] { return access(tap.c_str(), F_OK) == 0; }));
    test::ServerProcess server(term, {"--debug", "protocol", "--tap", tap});
    server.settle();
    for (std::vector<std::string> args :
         {std::vector<std::string>{"page", "disp\\n<MHello\\n"},
          {"masked", "disp\\n<MPIN\\n<p1\\n", "set-input", "4711", "submit"}}) {
        args.insert(args.begin(), {"--root", term.root()});
        Program uictl(term, UICTL_BINARY, args);
        ASSERT_EQ(uictl.wait(), 0) << uictl.err();
        // Lets the server finish with this connection, its close included, before the next one
        // opens, which keeps the connection numbers and the order of the records fixed.
        server.settle();
    }
    ASSERT_EQ(monitor.wait(), 0) << monitor.err();
    // The harness's own connection first: it waits for the server to listen.
    std::ifstream comm("/proc/self/comm");
    // The program name in the first two records is that of this test process, so it is read from
    // the kernel and not written into the test.
    std::string self;
    std::getline(comm, self);
    // A masked text keeps its length: the page has 5 + 6 + 4 = 15 bytes over its three lines and
    // shows as 15 stars, the entry 4711 as four. The monitor reports the entry in no other form,
    // which the search after this comparison confirms.
    EXPECT_EQ(monitor_lines(monitor.out()), (std::vector<std::string>{
                                                "     0.000 #1 FP open    " + self + " (pid N)",
                                                "     0.000 #1 FP close   " + self + " (pid N)",
                                                "     0.000 #2 FP open    uictl (pid N)",
                                                "     0.000 #2 FP request T disp | <MHello | ",
                                                "     0.000 #2 FP close   uictl (pid N)",
                                                "     0.000 #3 FP open    uictl (pid N)",
                                                "     0.000 #3 FP request p \"***************\"",
                                                "     0.000 #3 FP request m \"****\"",
                                                "     0.000 #3 FP request G \"\"",
                                                "     0.000 #3 FP packet  I \"****\"",
                                                "     0.000 #3 FP close   uictl (pid N)",
                                            }));
    EXPECT_EQ(monitor.out().find("4711"), std::string::npos);
}

// Under uisim, which owns its root's tap: the monitor reads its HTTP API.
TEST(UictlMonitor, ReadsUisimsApi)
{
    emu::Terminal scratch;  // a folder for the programs' output
    test::TempDir root;
    // Port 0 lets the system choose a free port, so the address has to be read from the line that
    // uisim prints. The demo is left out so that uictl's connection is number 1.
    Program uisim(scratch, UISIM_BINARY, {"--no-demo", "--http-port", "0", "--root", root.path + "/t"});
    std::smatch page;
    const std::regex page_line("page http://(127\\.0\\.0\\.1:[0-9]+)/");
    // The match refers to characters inside this string, so it lives outside the lambda and must
    // not change until the address has been copied out of `page`.
    std::string out;
    ASSERT_TRUE(test::wait_until(
        [&] {
            out = uisim.out();
            return std::regex_search(out, page, page_line);
        },
        20s))
        << out;
    // The server listens once its socket is there.
    ASSERT_TRUE(
        test::wait_until([&] { return access((root.path + "/t/tmp/uisvr.0").c_str(), F_OK) == 0; }, 20s));
    const std::string address = page[1];
    // A byte above 0x7e, which uisim's answer carries as a character in UTF-8.
    Program uictl(scratch, UICTL_BINARY, {"--root", root.path + "/t", "page", "disp\\n<MH\\xe9\\n"});
    ASSERT_EQ(uictl.wait(), 0) << uictl.err();
    // By the address uisim printed, and by the name it also answers to.
    const std::string port = address.substr(address.find(':'));
    // `port` still has its colon, so it can follow the name directly. The uictl run is already
    // over: each monitor reads the same three records from uisim's store, not as they happen.
    for (const std::string &http : {address, "localhost" + port}) {
        SCOPED_TRACE(http);
        Program monitor(scratch, UICTL_BINARY,
                        {"monitor", "--http", http, "--count", "3", "--timeout", "20000"});
        ASSERT_EQ(monitor.wait(), 0) << monitor.err();
        const std::vector<std::string> lines = monitor_lines(monitor.out());
        ASSERT_EQ(lines.size(), 3u) << monitor.out();
        // Searched for and not compared whole, because the time at the start of the line is not
        // fixed here.
        EXPECT_NE(lines[0].find("#1 FP open    uictl (pid N)"), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find("#1 FP request T disp | <MH\\xe9 | "), std::string::npos) << lines[1];
        EXPECT_NE(lines[2].find("#1 FP close   uictl (pid N)"), std::string::npos) << lines[2];
    }

    Program refused(scratch, UICTL_BINARY, {"monitor", "--http", "127.0.0.1:1", "--count", "1"});
    EXPECT_EQ(refused.wait(), 1);
    EXPECT_EQ(refused.err(), "uictl: cannot reach uisim at 127.0.0.1:1: Connection refused\n");
    // Status 0 means that uisim ended in an orderly way on the signal; being killed by it would
    // give 143.
    uisim.signal(SIGTERM);
    EXPECT_EQ(uisim.wait(), 0);
}

// A stand-in for uisim's API on 127.0.0.1, for what uisim would not do: a
// thread answers the n-th request (from 0) with serve(fd, n), which writes
// what it likes on fd and returns; the connection then closes.
class FakeApi {
public:
    // The socket listens before the constructor returns, so a program given address() can connect
    // even if the thread has not yet reached accept. The thread starts last, when the members it
    // uses are set.
    explicit FakeApi(std::function<void(int fd, int n)> serve) : serve_(std::move(serve))
    {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0 here, which makes bind choose a free one. getsockname then writes the
        // chosen port back into the same structure.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
            listen(listen_fd_, 8) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~FakeApi()
    {
        // The thread may be blocked in accept, and shutting the socket down makes that call fail
        // and the loop end. The descriptor is closed only after the join, while nothing uses it. A
        // serve function still running holds up the join, so it must return once its client has
        // gone.
        shutdown(listen_fd_, SHUT_RDWR);  // ends the accept
        thread_.join();
        close(listen_fd_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_; }

    // Answers: records as JSON, the head alone before a body of its own.
    static void answer(int fd, const std::string &body, bool head_only = false)
    {
        // No Content-Length is given, so the body lasts until the connection closes. That is what
        // lets a test send the head alone and then stream a body of any size.
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
        const std::string bytes = head_only ? head : head + body;
        // MSG_NOSIGNAL turns writing to a client that has gone into an error of this call; SIGPIPE
        // would end the whole test process.
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // Waits up to ms for the peer to close its end; true once it has.
    static bool peer_closed(int fd, int ms)
    {
        // Readable with nothing to read means the peer closed, and an error such as a reset counts
        // as closed too. A byte that does arrive is consumed and gives false. With ms at -1 it
        // waits without limit.
        pollfd p{fd, POLLIN, 0};
        char byte;
        return poll(&p, 1, ms) > 0 && recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
    }

private:
    std::function<void(int, int)> serve_;
    int listen_fd_ = -1;
    int port_ = 0;
    // Atomic because the test reads it while the thread counts.
    std::atomic<int> requests_{0};
    std::thread thread_;

    void run()
    {
        // Connections are served strictly one after another, so a serve function that waits also
        // keeps later clients waiting.
        for (int n = 0;; ++n) {
            const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            char request[4096];
            // One read is enough to know that a request came. Its text is not looked at, so the
            // answer depends on n alone.
            if (recv(fd, request, sizeof request, 0) > 0) {
                // Counted before it is served, so a test can see a request that is never answered.
                ++requests_;
                serve_(fd, n);
            }
            close(fd);
        }
    }
};

// A tap record as uisim serves it, numbered seq.
std::string numbered_record(int seq)
{
    // The number is also the text of the key, so each printed line shows which record it came
    // from: 2 prints as K "2".
    return R"({"seq":)" + std::to_string(seq) + R"(,"t":0,"kind":"packet","conn":1,"type":"K","text":")" +
           std::to_string(seq) + R"("})";
}

// uisim answers with the records above `since`; one it sends again in a
// later answer, with a number already printed, is not printed twice.
TEST(UictlMonitor, PrintsARecordSentAgainOnce)
{
    emu::Terminal scratch;
    // The fake ignores `since` and repeats records. The monitor should print 1 and 2, then only 3,
    // then only 4, which makes the count of 4. If the repeated 2 were counted, it would stop after
    // the second answer, without 4.
    const std::vector<std::vector<int>> answers = {{1, 2}, {2, 3}, {1, 2, 3, 4}};
    FakeApi api([&](int fd, int n) {
        std::string records;
        for (const int seq : n < 3 ? answers[static_cast<size_t>(n)] : std::vector<int>{})
            records += (records.empty() ? "" : ",") + numbered_record(seq);
        FakeApi::answer(fd, "[" + records + "]");
    });
    Program monitor(scratch, UICTL_BINARY, {"monitor", "--http", api.address(), "--count", "4"});
    ASSERT_EQ(monitor.wait(), 0) << monitor.err();
    EXPECT_EQ(monitor.out(), "     0.000 #1 -- packet  K \"1\"\n"
                             "     0.000 #1 -- packet  K \"2\"\n"
                             "     0.000 #1 -- packet  K \"3\"\n"
                             "     0.000 #1 -- packet  K \"4\"\n");
}

// An answer that holds no records ends the monitor with what was wrong.
TEST(UictlMonitor, FailsOnAnAnswerWithoutRecords)
{
    const struct {
        const char *answer;
        const char *error;  // after "uictl: "
    } cases[] = {
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nno such!\n",
         "uisim answered 404 Not Found: no such!\n"},
        {"HTTP/1.1 200 OK\r\n\r\n{\"seq\":1}", "uisim's /api/tap did not answer with records"},
        {"HTTP/1.1 200 OK\r\n\r\n[1,]", "uisim's /api/tap did not answer with records"},
        {"SSH-2.0-OpenSSH\r\n", "uisim at ADDRESS gave no answer"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.answer);
        emu::Terminal scratch;
        // The bytes go out as they are, without answer(), since several rows need a status line or
        // a body that it would not produce.
        FakeApi api([&](int fd, int) { send(fd, tc.answer, std::strlen(tc.answer), MSG_NOSIGNAL); });
        Program monitor(scratch, UICTL_BINARY, {"monitor", "--http", api.address(), "--count", "1"});
        EXPECT_EQ(monitor.wait(), 1);
        // The port differs from run to run, so the word ADDRESS in the expected text is replaced
        // by the address of this fake.
        EXPECT_EQ(monitor.err(),
                  "uictl: " + std::regex_replace(tc.error, std::regex("ADDRESS"), api.address()) + "\n");
    }
}

// An answer without end is read only up to the bound (64 MiB): the monitor
// then fails, and the rest is never sent.
TEST(UictlMonitor, StopsReadingAnAnswerPastItsBound)
{
    emu::Terminal scratch;
    // 256 MiB, four times the bound, so a monitor that kept on reading would clearly stand out.
    constexpr size_t kOffered = size_t{256} << 20;
    std::atomic<size_t> taken{0};
    FakeApi api([&](int fd, int) {
        FakeApi::answer(fd, "", true);
        const std::string chunk(1 << 20, 'x');
        // Ends when everything was taken or when send fails because the monitor closed the
        // connection. The -1 of a failed send is raised to 0 first, as converting it to an
        // unsigned size would spoil the total.
        for (ssize_t n = 0; taken < kOffered && n >= 0; taken += static_cast<size_t>(std::max<ssize_t>(n, 0)))
            n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    });
    Program monitor(scratch, UICTL_BINARY, {"monitor", "--http", api.address(), "--count", "1"});
    EXPECT_EQ(monitor.wait(), 1);
    EXPECT_EQ(monitor.err(), "uictl: uisim at " + api.address() + " answered with more than 64 MiB\n");
    // `taken` counts what the system accepted, which includes data still in socket buffers that
    // the monitor never read. The limit of 128 MiB leaves room for that above the 64 MiB.
    EXPECT_LT(taken, kOffered / 2);
}

// --timeout on the clock the program runs by (here the simulator's virtual
// clock, which stands until the test moves it): it ends when that clock
// reaches it, whether uisim does not answer, answers without end or answers
// with nothing new.
TEST(UictlMonitor, EndsWhenTheClockReachesTheTimeout)
{
    const struct {
        const char *name;
        std::function<void(int fd, int n)> serve;
        // One request for the cases whose answer never completes. Three for the empty answer,
        // which shows that the monitor keeps asking while no time passes on its clock.
        int requests;  // seen while the clock stands
    } cases[] = {
        {"no answer", [](int fd, int) { FakeApi::peer_closed(fd, -1); }, 1},
        {"an answer without end",
         [](int fd, int) {
             FakeApi::answer(fd, "", true);
             // Feeds one blank about every 10 ms, so data keeps coming but no record does. It
             // stops when the monitor closes, which the fake's destructor depends on.
             while (!FakeApi::peer_closed(fd, 10))
                 send(fd, " ", 1, MSG_NOSIGNAL);
         },
         1},
        {"nothing new", [](int fd, int) { FakeApi::answer(fd, "[]"); }, 3},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        emu::Terminal scratch;
        const std::string clock_file = scratch.path("clock");
        const auto set_clock = [&](const char *ms) {
            // Written under another name and then renamed over the old file, so the program reads
            // either the old time or the new one and never a half-written file.
            std::ofstream(clock_file + ".new") << ms;
            ASSERT_EQ(rename((clock_file + ".new").c_str(), clock_file.c_str()), 0);
        };
        set_clock("0");
        // Declared before the monitor and so destroyed after it: if the test leaves early, the
        // monitor is killed first, its connection closes, and the serve function can return for
        // the join.
        FakeApi api(tc.serve);
        Program monitor(scratch, UICTL_BINARY,
                        {"monitor", "--http", api.address(), "--count", "1", "--timeout", "2000"}, "",
                        {"UICLIENT_CLOCK=" + clock_file});
        // The clock moves only once the monitor is known to be asking. Started at 0 with a timeout
        // of 2000, it must still run now and end when the clock shows exactly 2000.
        ASSERT_TRUE(test::wait_until([&] { return api.requests() >= tc.requests; }));
        EXPECT_TRUE(monitor.running());
        set_clock("2000");
        EXPECT_EQ(monitor.wait(), 1);
        EXPECT_EQ(monitor.err(), "uictl: timed out waiting for records\n");
    }
}

TEST(Demo, ComesBackWithTheServerAndEndsOnSigterm)
{
    emu::Terminal term;
    auto server = std::make_unique<test::ServerProcess>(term);
    server->settle();
    // The server draws frames of its own at start-up, so only a count above this one can come from
    // the demo.
    const uint64_t startup_frames = term.panel().frames;
    Program demo(term, UIDEMO_BINARY, {"--root", term.root()});
    ASSERT_TRUE(test::wait_until([&] { return term.panel().frames > startup_frames; }, 20s)) << "idle page";

    // Stopped explicitly, because the assignment below starts the new server before it destroys
    // the old object.
    server->stop();
    const uint64_t before_restart = term.panel().frames;
    server = std::make_unique<test::ServerProcess>(term);
    // The new server repeats its start-up frames, and they must not pass for the demo's. If 2 were
    // drawn at start-up and 5 stood at the restart, 7 would be the server alone and 8 the first
    // frame of the demo.
    EXPECT_TRUE(test::wait_until([&] { return term.panel().frames > before_restart + startup_frames; }, 20s))
        << "idle page again";

    demo.signal(SIGTERM);
    EXPECT_EQ(demo.wait(), 0);
    const std::string log = demo.err();
    EXPECT_NE(log.find("reconnecting"), std::string::npos) << log;
    // Searched from "reconnecting" onwards, since the first connection may have logged the same
    // words earlier.
    EXPECT_NE(log.find("connected to", log.find("reconnecting")), std::string::npos) << log;
}

}  // namespace
