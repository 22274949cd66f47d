// SPDX-License-Identifier: GPL-2.0-only
// uisim as a person runs it: keys and commands on standard input, short lines
// on standard output, the server restarted when it asks for a reboot, the
// frame kept as a picture, the temporary root removed at Ctrl-C; an installed
// uisim runs what its installation holds.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "emu/frame_png.h"
#include "emu/registry_image.h"
#include "support/harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Uisim {
public:
    explicit Uisim(std::vector<std::string> args, std::string binary = UISIM_BINARY)
    {
        int in[2], out[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        args.insert(args.begin(), std::move(binary));
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        output_ = out[0];
        fcntl(output_, F_SETFL, O_NONBLOCK);
    }
    ~Uisim()
    {
        // SIGTERM first, so that uisim stops its server too.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            if (!test::wait_until([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5s)) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        close(input_);
        close(output_);
    }

    void type(const std::string &line)
    {
        std::string text = line + "\n";
        ASSERT_EQ(write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Waits until the output from `from` on holds `text` n times; returns
    // where the last one ends, or npos.
    size_t wait_for(const std::string &text, size_t from = 0, int n = 1)
    {
        size_t at = std::string::npos;
        bool seen = test::wait_until(
            [&] {
                read_output();
                size_t pos = from;
                for (int i = 0; i < n; ++i) {
                    pos = output_text_.find(text, pos);
                    if (pos == std::string::npos)
                        return false;
                    pos += text.size();
                }
                at = pos;
                return true;
            },
            10s);
        EXPECT_TRUE(seen) << "no \"" << text << "\" in the output of uisim:\n" << output_text_;
        return seen ? at : std::string::npos;
    }
    int wait_exit()
    {
        // If the wait times out, -1 is returned; its low bits do not read as a normal exit, so the
        // callers' WIFEXITED check fails as well.
        int status = -1;
        bool ended = test::wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 10s);
        EXPECT_TRUE(ended) << "uisim did not end";
        if (ended)
            pid_ = -1;
        return status;
    }
    // Signals uisim alone, whereas Ctrl-C in a terminal reaches the whole foreground process
    // group; stopping the server is therefore left to uisim.
    void interrupt() { kill(pid_, SIGINT); }
    // Works after the exit too, since the pipe keeps unread output until it is drained here.
    const std::string &output()
    {
        read_output();
        return output_text_;
    }

private:
    int pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string output_text_;

    void read_output()
    {
        char buf[4096];
        ssize_t n;
        // Ends on 0 when the writers are gone and on -1 when the pipe is empty for now; both leave
        // the collected text as it is.
        while ((n = read(output_, buf, sizeof buf)) > 0)
            output_text_.append(buf, static_cast<size_t>(n));
    }
};

TEST(Uisim, RunsTheServerAndRebootsItAfterAFactoryReset)
{
    test::TempDir dir;
    std::string root = dir.path + "/r";
    Uisim sim({"--root", root, "--virtual-time", "--no-http", "--no-demo"});
    size_t at = sim.wait_for("server started (pid ");
    sim.wait_for("levels bright", at);
    // Polls until the picture can be read in full, since its writing is not tied to the lines
    // awaited above.
    ASSERT_TRUE(test::wait_until([&] {
        emu::Frame frame{};
        return emu::read_frame_png(root + "/frame.png", frame);
    })) << "no frame.png";

    // Keys reach the focus client; the clock round trip lets the server accept it first.
    test::Client client(root + "/tmp/uisvr.0");
    ASSERT_TRUE(client.connected());
    // Moves the clock by nothing; its printed answer is the sign that the server has had its turn.
    sim.type("t 0");
    at = sim.wait_for("clock 0 ms", at);
    sim.type("1");
    sim.type("p 0x52");
    // A typed character and a raw key code reach the client as the same kind of packet.
    EXPECT_EQ(client.wait_packets(2), (std::vector<test::Packet>{{'K', "1"}, {'K', "2"}}));
    sim.type("hello");
    at = sim.wait_for("no key 'e'", at);

    // The hold key held for 11 s of the server's clock.
    sim.type("p 0x03");
    // With --virtual-time the 11 seconds are a jump of the clock, not a real wait.
    sim.type("t 11000");
    sim.type("p 0x83");
    at = sim.wait_for("reboot 1: restarting the server", at);
    at = sim.wait_for("server started (pid ", at);
    // The reset leaves the two counters and drops the phone number. The file is read directly,
    // after the new server has started.
    EXPECT_EQ(emu::read_registry_image(root + "/dev/syscfg", 0, "syscfg"),
              "UPTIME_COUNTER=\"0\"\nBOOT_CYCLE_COUNTER=\"0\"\n");
    EXPECT_TRUE(test::wait_until([&] { return client.closed(); })) << "the old server is gone";

    sim.type("status");
    at = sim.wait_for("reboots 1", at);
    // The new server's clock starts at 0 again.
    sim.type("t 30000");
    at = sim.wait_for("clock 30000 ms", at);
    sim.type("quit");
    at = sim.wait_for("stopped", at);
    int status = sim.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(fs::exists(root + "/dev/fla5")) << "a given root is kept";
}

// The app under test beside the server: started once the server answers,
// its output in uisim's, its timers on the server's virtual clock (paused
// here: only the steps move it), and started again after a reboot with its
// clock counting on.
TEST(Uisim, RunsTheAppUnderTestOnTheVirtualClockAndAgainAfterAReboot)
{
    test::TempDir dir;
    Uisim sim({"--root", dir.path + "/r", "--virtual-time", "--no-http", "--no-demo", "--app",
               std::string(TIMER_CLIENT) + " {root}"});
    const std::string app = "app scenario_timer_client";
    size_t at = sim.wait_for(app + " started (pid ");
    at = sim.wait_for(app + ": timer: armed (virtual clock)", at);
    sim.type("t 1999");
    sim.type("t 1");
    // Its clock said 2000 when it woke: not at 1999, not later.
    at = sim.wait_for(app + ": timer: fired after 2000 ms of its clock", at);

    // The hold key held for 11 s of the server's clock.
    sim.type("p 0x03");
    sim.type("t 11000");
    sim.type("p 0x83");
    at = sim.wait_for("reboot 1: restarting the server", at);
    at = sim.wait_for(app + " started (pid ", at);
    at = sim.wait_for(app + ": timer: armed (virtual clock)", at);
    sim.type("t 2000");
    sim.wait_for(app + ": timer: fired after 2000 ms of its clock", at);
}

// An app that is a wrapper around its client and a helper that does not
// end with the server: the helper ends with the app when it is started
// again after a reboot, so that no second one is left behind.
TEST(Uisim, AnAppsOwnProcessesEndWithItAtAReboot)
{
    test::TempDir dir;
    Uisim sim({"--root", dir.path + "/r", "--virtual-time", "--no-http", "--no-demo", "--app",
               "sh -c \"" + std::string(TIMER_CLIENT) + " {root} & sleep 600 & echo child $!; wait\""});
    size_t at = sim.wait_for("app sh: child ");
    ASSERT_NE(at, std::string::npos);
    const pid_t child = std::stoi(sim.output().substr(at));
    sim.wait_for("timer: armed", at);
    sim.type("p 0x03");
    sim.type("t 11000");
    sim.type("p 0x83");
    at = sim.wait_for("reboot 1: restarting the server", at);
    sim.wait_for("app sh: child ", at);
    // Gone, or a zombie its new parent has not reaped yet.
    EXPECT_TRUE(test::wait_until([&] {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string line;
        return !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
    })) << "the first app's helper "
        << child << " outlived it";
}

TEST(Uisim, CtrlCStopsTheServerAndRemovesTheTemporaryRoot)
{
    Uisim sim({"--no-http", "--no-demo"});
    // The position just after the label; the rest of that line is the path of the root.
    size_t at = sim.wait_for("root ");
    size_t end = sim.output().find('\n', at);
    ASSERT_NE(end, std::string::npos);
    std::string root = sim.output().substr(at, end - at);
    EXPECT_EQ(root.rfind("/tmp/uisim-", 0), 0u) << root;
    // Waits for the server to be up before looking for its socket, which the server makes itself.
    sim.wait_for("backlight on", at);
    EXPECT_TRUE(fs::exists(root + "/tmp/uisvr.0"));

    sim.interrupt();
    int status = sim.wait_exit();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(fs::exists(root));
}

// PREFIX/bin/uisim beside its copy of the server in PREFIX/libexec/uisim runs
// that server, the uidemo beside it and the pictures of
// PREFIX/share/uisim/icon, and borrows nothing from the build tree: what the
// installation lacks stays missing.
TEST(Uisim, AnInstalledUisimRunsWhatItsInstallationHolds)
{
    test::TempDir dir;
    const std::string prefix = dir.path + "/usr";
    for (const char *sub : {"/bin", "/libexec/uisim", "/share/uisim/icon"})
        fs::create_directories(prefix + sub);
    fs::copy_file(UISIM_BINARY, prefix + "/bin/uisim");
    fs::copy_file(UISVR_BINARY, prefix + "/libexec/uisim/uisvr");
    fs::copy_file(UISVR_SOURCE_DIR "/assets/icon/startup.bmp", prefix + "/share/uisim/icon/startup.bmp");
    {
        Uisim sim({"--help"}, prefix + "/bin/uisim");
        sim.wait_exit();
        for (const std::string &text : {"(default: " + prefix + "/libexec/uisim/uisvr)",
                                        "(default: " + prefix + "/bin/uidemo --root DIR)"})
            EXPECT_NE(sim.output().find(text), std::string::npos) << text << " in\n" << sim.output();
    }
    const std::string root = dir.path + "/r";
    Uisim sim({"--root", root, "--virtual-time", "--no-http", "--no-demo"}, prefix + "/bin/uisim");
    const size_t at = sim.wait_for("server started (pid ");
    ASSERT_NE(at, std::string::npos);
    const std::string pid = sim.output().substr(at, sim.output().find(')', at) - at);
    sim.wait_for("backlight on", at);
    EXPECT_EQ(fs::read_symlink("/proc/" + pid + "/exe"), prefix + "/libexec/uisim/uisvr");
    EXPECT_TRUE(fs::exists(root + "/usr/etc/icon/startup.bmp"));
    EXPECT_FALSE(fs::exists(root + "/usr/etc/icon/wallpaper.bmp")) << "a picture from the source tree";
}

TEST(Uisim, HelpDocumentsTheOptionsAndTheInput)
{
    {
        Uisim sim({"--help"});
        int status = sim.wait_exit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        for (const char *text :
             {"--root DIR", "--virtual-time", "--app 'CMD ...'", "p CODE", "t MS", "select"})
            EXPECT_NE(sim.output().find(text), std::string::npos) << text;
    }
    {
        // The console's help reaches a pipe at once: once the start-up
        // notices are out, nothing else would flush it.
        Uisim sim({"--no-http", "--no-demo", "--virtual-time"});
        size_t at = sim.wait_for("backlight on");
        sim.type("help");
        sim.wait_for("Factory reset:", at);
    }
}

// The option errors read as the server's: the message, then the hint.
TEST(Uisim, BadOptionsFailWithTheServersLines)
{
    const struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"--bogus"}, "unknown option '--bogus'"},
        {{"stray"}, "unknown option 'stray'"},
        {{"--no-demo", "stray"}, "unknown option 'stray'"},
        // After --scenario the words are scenarios, and the options after them are parsed too.
        {{"--scenario", "a.scenario", "b.scenario", "--bogus"}, "unknown option '--bogus'"},
        {{"--scenario", "a.scenario", "b.scenario", "--junit"}, "option '--junit' needs a value"},
        {{"-r", "/tmp"}, "unknown option '-r'"},
        {{"--scen", "x"}, "unknown option '--scen'"},
        {{"--root"}, "option '--root' needs a value"},
        {{"--no-http=1"}, "option '--no-http' takes no value"},
        {{"--http-port", "x"}, "--http-port takes a port number 0..65535, not x"},
        {{"--http-port=65536"}, "--http-port takes a port number 0..65535, not 65536"},
        {{"--app", "prog \"open"}, "--app 'prog \"open': a quoted text does not end"},
        {{"--app", "prog {NO_SUCH_VARIABLE}"},
         "--app 'prog {NO_SUCH_VARIABLE}': {NO_SUCH_VARIABLE} is neither root, dir, uidemo nor a variable of "
         "the environment"},
        {{"--app", ""}, "--app needs a program"},
        {{"--app", "prog", "--scenario", "x"},
         "--app is for the page; a scenario starts its programs with \"run\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        Uisim sim(c.args);
        int status = sim.wait_exit();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
        EXPECT_EQ(sim.output(), std::string("uisim: ") + c.message + "\nTry 'uisim --help'.\n");
    }
}

}  // namespace
