// SPDX-License-Identifier: GPL-2.0-only
// The scenarios of this folder run by uisim --scenario, as a client author's
// CI would run theirs: the passing ones exit 0; a wrong expected frame exits 1
// with a report naming the step, leaves the frame it saw and a picture of
// the differences beside the expected one, and shows in the JUnit and HTML
// reports; masked areas are left out of the comparison; a malformed file is
// refused before anything starts.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <span>
#include <sstream>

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

std::string read_file(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The first element <name ...> whose attributes hold the given text, up to its end tag.
std::string xml_element(const std::string &xml, const std::string &name, const std::string &holding)
{
    for (size_t at = xml.find("<" + name + " "); at != std::string::npos;
         at = xml.find("<" + name + " ", at + 1)) {
        size_t open_end = xml.find('>', at);
        if (xml.substr(at, open_end - at).find(holding) == std::string::npos)
            continue;
        if (xml[open_end - 1] == '/')
            return xml.substr(at, open_end + 1 - at);
        size_t close = xml.find("</" + name + ">", open_end);
        return xml.substr(at, close == std::string::npos ? std::string::npos : close + name.size() + 3 - at);
    }
    return {};
}

TEST(ScenarioFailure, AWrongFrameFailsWithTheStepTheActualFrameAndItsDifferencesBesideTheExpectedOne)
{
    test::TempDir dir;
    for (const char *name : {"wrong_frame.scenario", "demo_dial_5.png"})
        fs::copy_file(kScenarios / name, fs::path(dir.path) / name);

    Outcome run = run_scenario(fs::path(dir.path) / "wrong_frame.scenario");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("wrong_frame.scenario:7: step 3 failed"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("pixels differ"), std::string::npos) << run.output;

    emu::Frame actual{}, expected{}, diff{};
    ASSERT_TRUE(emu::read_frame_png(dir.path + "/demo_dial_5_actual.png", actual)) << run.output;
    ASSERT_TRUE(emu::read_frame_png(dir.path + "/demo_dial_5.png", expected));
    ASSERT_TRUE(emu::read_frame_png(dir.path + "/demo_dial_5_diff.png", diff)) << run.output;
    EXPECT_NE(actual, expected);

    // Red where the frames differ, the frame seen dimmed elsewhere; the
    // report names the first differing pixel with both colours.
    size_t first = expected.size();
    int wrong = 0;
    for (size_t p = 0; p < expected.size() / 3; ++p) {
        bool differs = !std::equal(&expected[p * 3], &expected[p * 3 + 3], &actual[p * 3]);
        if (differs && first == expected.size())
            first = p;
        const uint8_t want[3] = {63, 0, 0};
        for (int c = 0; c < 3; ++c)
            wrong += diff[p * 3 + c] != (differs ? want[c] : actual[p * 3 + c] / 3);
    }
    EXPECT_EQ(wrong, 0);
    ASSERT_LT(first, expected.size());
    char where[64];
    std::snprintf(where, sizeof where, "first at (%zu, %zu): expected #", first % 160, first / 160);
    EXPECT_NE(run.output.find(where), std::string::npos) << where << "\n" << run.output;
}

// The same failure seen by CI: the JUnit file has one test case per step,
// the failed one with its message, and the HTML report shows every step
// with the frame after it and the failed frame's pictures, all beside it.
TEST(ScenarioFailure, AWrongFrameShowsInTheJUnitFileAndTheFilmStrip)
{
    test::TempDir dir;
    for (const char *name : {"wrong_frame.scenario", "demo_dial_5.png"})
        fs::copy_file(kScenarios / name, fs::path(dir.path) / name);
    const fs::path junit = fs::path(dir.path) / "out" / "junit.xml", report = fs::path(dir.path) / "report";
    fs::create_directory(junit.parent_path());

    Outcome run = run_uisim("--scenario '" + dir.path + "/wrong_frame.scenario' --junit '" + junit.string() +
                            "' --report '" + report.string() + "'");
    EXPECT_EQ(run.status, 1) << run.output;

    const std::string xml = read_file(junit);
    ASSERT_EQ(xml.rfind("<?xml", 0), 0u) << xml;
    const std::string suite = xml_element(xml, "testsuite", "wrong_frame.scenario");
    EXPECT_NE(suite.find("tests=\"3\""), std::string::npos) << suite;
    EXPECT_NE(suite.find("failures=\"1\""), std::string::npos) << suite;
    EXPECT_NE(xml_element(xml, "testcase", "name=\"line 5: timeout 1000\"").find("</testcase>"),
              std::string::npos)
        << xml;
    const std::string failed = xml_element(xml, "testcase", "name=\"line 7: expect frame demo_dial_5.png\"");
    const std::string failure =
        xml_element(failed, "failure", "message=\"the frame is not demo_dial_5.png: ");
    EXPECT_NE(failure.find("pixels differ"), std::string::npos) << xml;
    EXPECT_NE(failure.find("first at ("), std::string::npos) << xml;
    EXPECT_EQ(xml.find("<failure", xml.find("<failure") + 1), std::string::npos) << "one failure: " << xml;

    const std::string html = read_file(report / "index.html");
    ASSERT_FALSE(html.empty()) << run.output;
    for (const char *step : {"id=\"step-1\"", "id=\"step-2\"", "id=\"step-3\""})
        EXPECT_NE(html.find(step), std::string::npos) << step << "\n" << html;
    EXPECT_NE(html.find("class=\"step failed\" id=\"step-3\""), std::string::npos) << html;
    // Every picture the page shows is a frame beside it.
    const std::regex image("<img src=\"([^\"]+)\"");
    std::vector<std::string> shown;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), image); it != std::sregex_iterator(); ++it)
        shown.push_back((*it)[1]);
    EXPECT_GE(shown.size(), 5u) << "a frame after each step run and the three pictures: " << html;
    for (const std::string &name : shown) {
        emu::Frame frame{};
        EXPECT_TRUE(emu::read_frame_png((report / name).string(), frame)) << name;
    }
    emu::Frame seen{}, after{};
    ASSERT_TRUE(emu::read_frame_png((report / "step-003-seen.png").string(), seen)) << html;
    ASSERT_TRUE(emu::read_frame_png(dir.path + "/demo_dial_5_actual.png", after));
    EXPECT_EQ(seen, after);
    for (const char *picture : {"step-003-expected.png", "step-003-diff.png"})
        EXPECT_NE(std::find(shown.begin(), shown.end(), picture), shown.end()) << picture << "\n" << html;
}

// A mask over exactly the pixels that differ lets the frame pass; a mask one
// column short leaves that column to fail.
TEST(ScenarioFrames, MaskedAreasAreLeftOutOfTheComparison)
{
    test::TempDir dir;
    const fs::path file = fs::path(dir.path) / "masked.scenario";
    auto run_with = [&](const std::string &text, const std::string &options = "") {
        std::ofstream(file) << text;
        return run_uisim("--scenario '" + file.string() + "' " + options);
    };
    Outcome update = run_with("send T \"disp\\n<MHello\\n\"\nexpect frame hello.png\n", "--update");
    ASSERT_EQ(update.status, 0) << update.output;

    const std::string jello = "send T \"disp\\n<MJello\\n\"\nexpect frame hello.png";
    Outcome plain = run_with(jello + "\n");
    ASSERT_EQ(plain.status, 1) << plain.output;
    std::smatch box;
    ASSERT_TRUE(std::regex_search(plain.output, box, std::regex(R"(in x (\d+)\.\.(\d+), y (\d+)\.\.(\d+))")))
        << plain.output;
    const int x0 = std::stoi(box[1]), x1 = std::stoi(box[2]), y0 = std::stoi(box[3]), y1 = std::stoi(box[4]);
    auto area = [&](int left, int right) {
        return std::to_string(left) + "," + std::to_string(y0) + "," + std::to_string(right - left + 1) +
               "," + std::to_string(y1 - y0 + 1);
    };

    Outcome covered = run_with(jello + " mask " + area(x0, x1) + "\n");
    EXPECT_EQ(covered.status, 0) << covered.output;
    // Two areas side by side cover it as well as one.
    const int middle = (x0 + x1) / 2;
    Outcome split = run_with(jello + " mask " + area(middle + 1, x1) + " " + area(x0, middle) + "\n");
    EXPECT_EQ(split.status, 0) << split.output;
    Outcome short_one = run_with(jello + " mask " + area(x0, x1 - 1) + "\n");
    EXPECT_EQ(short_one.status, 1) << short_one.output;
    EXPECT_NE(short_one.output.find("in x " + std::to_string(x1) + ".." + std::to_string(x1) + ","),
              std::string::npos)
        << short_one.output;
}

// With no program of the scenario running nothing else draws, and a wrong
// frame fails without waiting for the timeout; while a program runs, the
// step waits for it.
TEST(ScenarioFrames, AWrongFrameWaitsOnlyWhileAProgramMayStillDraw)
{
    test::TempDir dir;
    fs::copy_file(kScenarios / "demo_dial_5.png", fs::path(dir.path) / "demo_dial_5.png");
    const fs::path file = fs::path(dir.path) / "idle.scenario";
    const std::string steps = "timeout 300\nsend T \"disp\\n<MHello\\n\"\nexpect frame demo_dial_5.png\n";
    const std::string did_not_wait = "did not wait for the timeout";

    std::ofstream(file) << steps;
    Outcome idle = run_scenario(file);
    EXPECT_EQ(idle.status, 1) << idle.output;
    EXPECT_NE(idle.output.find(did_not_wait), std::string::npos) << idle.output;

    std::ofstream(file) << "run sleep 30\n" << steps;
    Outcome busy = run_scenario(file);
    EXPECT_EQ(busy.status, 1) << busy.output;
    EXPECT_NE(busy.output.find("pixels differ"), std::string::npos) << busy.output;
    EXPECT_EQ(busy.output.find(did_not_wait), std::string::npos) << busy.output;
}

// A client started by a scenario times with uiclient::clock: its 2 s timer
// fires when the scenario's clock reaches 2000 ms (the scenario's log line
// gives the exact time on its clock), before the wall clock could have fired it.
TEST(ScenarioClock, AStartedClientsTwoSecondTimerFiresAtTwoSecondsOfVirtualTime)
{
    setenv("UISVR_TIMER_CLIENT", TIMER_CLIENT, 1);
    Outcome run =
        run_uisim("--verbose --scenario '" + (kScenarios / "virtual_timer.scenario").string() + "'");
    ASSERT_EQ(run.status, 0) << run.output;
    std::smatch fired;
    ASSERT_TRUE(std::regex_search(
        run.output, fired,
        std::regex(R"(timer: fired after 2000 ms of its clock, (\d+) ms of the wall clock)")))
        << run.output;
    EXPECT_LT(std::stoi(fired[1]), 2000) << run.output;
}

struct FailingCase {
    const char *text;            // the scenario
    const char *message;         // in the report
    const char *also = nullptr;  // in the report too, after it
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
        const size_t at = run.output.find(c.message);
        EXPECT_NE(at, std::string::npos) << c.text << run.output;
        if (c.also && at != std::string::npos) {
            EXPECT_NE(run.output.find(c.also, at), std::string::npos) << c.text << run.output;
        }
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
        {"expect frame a.png masks 0,0,1,1\n", "expect frame FILE or expect frame FILE mask X,Y,W,H ..."},
        {"expect frame a.png mask\n", "expect frame FILE or expect frame FILE mask X,Y,W,H ..."},
        {"expect frame a.png mask 0,0,0,5\n", "a mask is X,Y,W,H inside the 160 x 128 frame, not 0,0,0,5"},
        {"expect frame a.png mask 150,0,11,5\n",
         "a mask is X,Y,W,H inside the 160 x 128 frame, not 150,0,11,5"},
        {"expect frame a.png mask 0,0,1\n", "a mask is X,Y,W,H inside the 160 x 128 frame, not 0,0,1"},
        {"expect frame a.png mask 0,0,1,1x\n", "a mask is X,Y,W,H inside the 160 x 128 frame, not 0,0,1,1x"},
        {"expect frame a.png mask -1,0,1,1\n", "a mask is X,Y,W,H inside the 160 x 128 frame, not -1,0,1,1"},
    };
    expect_failures(cases, false);
}

// A program that cannot be run, or ends at once, fails its run step; one
// that does not become idle fails the step that waits for it, after the
// timeout, saying what it was doing: running, busy in the library since a
// step, with packets it does not read, or waiting on a clock it has not seen
// move. A command that does its work and exits with status 0 is no failure.
TEST(ScenarioPrograms, AProgramThatCannotStartOrNeverBecomesIdleFailsTheStep)
{
    setenv("UISVR_SDK_CLIENT", SDK_CLIENT, 1);
    setenv("UISVR_IDLE_REPORTER", IDLE_REPORTER, 1);
    const FailingCase cases[] = {
        {"run /nonexistent/prog\n",
         "step 1 failed: run /nonexistent/prog\n  cannot run /nonexistent/prog: No such file or directory"},
        {"run ./fails.scenario\n", "/fails.scenario: Permission denied"},
        {"run sh -c \"exit 3\"\n", "step 1 failed: run sh -c \"exit 3\"\n  sh ended at once: exit status 3"},
        {"run sh -c \"kill -9 $$\"\n", "sh ended at once: killed by signal 9 (Killed)"},
        {"timeout 300\nrun sh -c \"while :; do :; done\"\n",
         "step 2 failed: run sh -c \"while :; do :; done\"\n  not idle after 300 ms: sh (pid ",
         ", run at line 2) is running"},
        {"timeout 300\nrun {UISVR_SDK_CLIENT} {root} deaf\nkey 1\nkey 2\n",
         "step 4 failed: key 2\n  not idle after 300 ms: scenario_sdk_client (pid ",
         ", run at line 2) has 6 bytes unread on a socket"},
        {"timeout 300\nrun {UISVR_SDK_CLIENT} {root} menu 10000000\nkey 1\nkey select\n",
         "step 4 failed: key select\n  not idle after 300 ms: scenario_sdk_client (pid ",
         ", run at line 2) is busy since line 3 (key 1), sleeping"},
        {"timeout 300\nrun {UISVR_IDLE_REPORTER} \"idle 0\"\nadvance 10\nkey 1\n",
         "step 4 failed: key 1\n  not idle after 300 ms: scenario_idle_reporter (pid ",
         ", run at line 2) waits on its clock, which it last saw at 0 ms (the scenario's is at 10 ms)"},
    };
    expect_failures(cases, false);

    test::TempDir dir;
    std::ofstream(dir.path + "/passes.scenario") << "run true\nsend T \"disp\\n<MDone\\n\"\n";
    Outcome done = run_scenario(dir.path + "/passes.scenario");
    EXPECT_EQ(done.status, 0) << done.output;
}

}  // namespace

// A client's screen and what it sends after it, and a key pressed as soon as
// the screen shows: every run must find the screen as the client finished
// it. The thousand runs of a scenario's key and frame steps are one
// scenario, in one uisim.
// - menu_race: the menu and the "t" that moves its selection in one write;
//   without the server settling after each step, the key overtakes the "t".
// - menu_two_calls, input_method: the menu and then the "t", the input
//   screen and then the "S", in two calls of the client library; without
//   the runner waiting for the client to be idle, the key overtakes the
//   second call (the frame is the same before and after it).
class Race : public ::testing::TestWithParam<const char *> {};

TEST_P(Race, EveryRunFindsTheScreenAsTheClientFinishedIt)
{
    constexpr int kRuns = 1000;
    setenv("UISVR_MENU_CLIENT", MENU_CLIENT, 1);
    setenv("UISVR_SDK_CLIENT", SDK_CLIENT, 1);
    test::TempDir dir;
    std::ifstream in(kScenarios / GetParam());
    std::ostringstream head, steps;
    int head_steps = 0, run_steps = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        const bool repeated = line.rfind("key", 0) == 0 || line.rfind("expect frame", 0) == 0;
        (repeated ? steps : head) << line << "\n";
        ++(repeated ? run_steps : head_steps);
        if (line.rfind("expect frame ", 0) == 0) {
            const std::string picture = line.substr(13);
            if (!fs::exists(fs::path(dir.path) / picture))
                fs::copy_file(kScenarios / picture, fs::path(dir.path) / picture);
        }
    }
    std::ofstream out(fs::path(dir.path) / GetParam());
    out << head.str();
    for (int run = 0; run < kRuns; ++run)
        out << steps.str();
    out.close();
    Outcome run = run_scenario(fs::path(dir.path) / GetParam());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find(": passed (" + std::to_string(head_steps + run_steps * kRuns) + " steps)"),
              std::string::npos)
        << run.output;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Race,
                         ::testing::Values("menu_race.scenario", "menu_two_calls.scenario",
                                           "input_method.scenario"),
                         [](const auto &param_info) {
                             std::string name = fs::path(param_info.param).stem().string();
                             std::erase(name, '_');
                             return name;
                         });
