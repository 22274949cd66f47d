// SPDX-License-Identifier: GPL-2.0-only
// The scenarios of this folder run by uisim --scenario, as a client author's
// CI would run theirs: the passing ones exit 0; a wrong expected frame exits 1
// with a report naming the step and leaves the frame it saw beside the
// expected one; a malformed file is refused before anything starts.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>

#include "emu/frame_png.h"
#include "support/harness.h"

namespace {

namespace fs = std::filesystem;

const fs::path kScenarios = fs::path(UISVR_SOURCE_DIR) / "tests" / "scenarios";

struct Outcome {
    int status = -1;  // exit status, -1 when uisim did not exit normally
    std::string output;
};

Outcome run_uisim(const std::string &args)
{
    Outcome run;
    std::string command = std::string(UISIM_BINARY) + " " + args + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;)
        run.output.append(buf, n);
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

Outcome run_scenario(const fs::path &file) { return run_uisim("--scenario '" + file.string() + "'"); }

class Scenario : public ::testing::TestWithParam<const char *> {};

TEST_P(Scenario, Passes)
{
    Outcome run = run_scenario(kScenarios / GetParam());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(": passed ("), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Files, Scenario,
                         ::testing::Values("demo_walkthrough.scenario", "input_and_reset.scenario"),
                         [](const auto &param_info) {
                             std::string name = fs::path(param_info.param).stem().string();
                             std::erase(name, '_');
                             return name;
                         });

TEST(ScenarioFailure, AWrongFrameFailsWithTheStepAndTheActualFrameBesideTheExpectedOne)
{
    test::TempDir dir;
    for (const char *name : {"wrong_frame.scenario", "demo_dial_5.png"})
        fs::copy_file(kScenarios / name, fs::path(dir.path) / name);

    Outcome run = run_scenario(fs::path(dir.path) / "wrong_frame.scenario");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("wrong_frame.scenario:7: step 3 failed"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("pixels differ"), std::string::npos) << run.output;

    emu::Frame actual{}, expected{};
    ASSERT_TRUE(emu::read_frame_png(dir.path + "/demo_dial_5_actual.png", actual)) << run.output;
    ASSERT_TRUE(emu::read_frame_png(dir.path + "/demo_dial_5.png", expected));
    EXPECT_NE(actual, expected);
}

struct FailingCase {
    const char *text;     // the scenario
    const char *message;  // in the report
};

// Each scenario text exits 1 with its message in the report.
void expect_failures(std::span<const FailingCase> cases, bool refused_before_start)
{
    test::TempDir dir;
    std::string file = dir.path + "/fails.scenario";
    for (const FailingCase &c : cases) {
        std::ofstream(file) << c.text;
        Outcome run = run_scenario(file);
        EXPECT_EQ(run.status, 1) << c.text << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.text << run.output;
        if (refused_before_start) {
            EXPECT_EQ(run.output.find("server started"), std::string::npos)
                << "nothing starts: " << run.output;
        }
    }
}

TEST(ScenarioFailure, AMalformedFileIsRefusedWithItsLine)
{
    const FailingCase cases[] = {
        {"advance 10\nbogus 1\n", "line 2: unknown step \"bogus\""},
        {"# comment\n\npress\n", "line 3: \"press\" takes 1 argument(s), not 0"},
        {"send T \"disp\\n\n", "line 1: a quoted text does not end"},
        {"send T \"\\q\"\n", "line 1: unknown escape \\q"},
        {"send B \"\\x2\"\n", "line 1: \\x needs two hexadecimal digits"},
        {"expect\n", "line 1: expect what?"},
        {"expect colour red\n", "line 1: unknown step \"expect colour\""},
    };
    expect_failures(cases, true);
}

// A failing step reports what it expected and what it saw.
TEST(ScenarioFailure, ExpectationsReportWhatTheySaw)
{
    const FailingCase cases[] = {
        {"timeout 300\nconnect\nkey 1\nexpect packet K \"2\"\n",
         "step 4 failed: expect packet K \"2\"\n  expected the packet K \"2\"; received since the last "
         "packet "
         "expectation: K \"1\""},
        {"timeout 300\nexpect panel dim\n", "expected the panel dim, seen bright"},
        {"timeout 300\nadvance 61000\nexpect backlight on\n", "expected the backlight on, seen off"},
        {"timeout 300\nexpect reboots 1\n", "expected 1 reboots, seen 0"},
        {"timeout 300\nexpect log \"no such line\"\n", "no log line with \"no such line\""},
        {"expect frame missing.png\n", "cannot read"},
        {"run {NO_SUCH_VARIABLE_HERE}\n",
         "{NO_SUCH_VARIABLE_HERE} is neither root, dir, uidemo nor a variable"},
    };
    expect_failures(cases, false);
}

}  // namespace
