// SPDX-License-Identifier: GPL-2.0-only
// The scenarios of this folder run by uisim --scenario, as a client author's
// CI would run theirs: the passing ones exit 0; a wrong expected frame exits 1
// with a report naming the step, leaves the frame it saw and a picture of
// the differences in the output folder, never beside the expected one, and
// shows in the JUnit and HTML reports; masked areas are left out of the
// comparison; a malformed file is refused before anything starts. The
// negative expectations hold or say what came; several files or a folder
// run in one uisim with one JUnit file; --update writes a PNG once in a run;
// the reports carry each step's protocol records and log lines.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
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

// env: variables for the command line, "NAME=value ...".
Outcome run_uisim(const std::string &args, const std::string &env = "")
{
    Outcome run;
    std::string command = env + " " + UISIM_BINARY + " " + args + " 2>&1";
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

TEST(ScenarioFailure, AWrongFrameFailsWithTheStepTheActualFrameAndItsDifferences)
{
    test::TempDir dir;
    for (const char *name : {"wrong_frame.scenario", "demo_dial_5.png"})
        fs::copy_file(kScenarios / name, fs::path(dir.path) / name);

    const std::string out = dir.path + "/out";
    Outcome run = run_uisim("--scenario '" + dir.path + "/wrong_frame.scenario' --out '" + out + "'");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("wrong_frame.scenario:7: step 3 failed"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("pixels differ"), std::string::npos) << run.output;

    emu::Frame actual{}, expected{}, diff{};
    ASSERT_TRUE(emu::read_frame_png(out + "/demo_dial_5_actual.png", actual)) << run.output;
    ASSERT_TRUE(emu::read_frame_png(dir.path + "/demo_dial_5.png", expected));
    ASSERT_TRUE(emu::read_frame_png(out + "/demo_dial_5_diff.png", diff)) << run.output;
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
    ASSERT_TRUE(emu::read_frame_png((report / "demo_dial_5_actual.png").string(), after));
    EXPECT_EQ(seen, after);
    for (const char *picture : {"step-003-expected.png", "step-003-diff.png"})
        EXPECT_NE(std::find(shown.begin(), shown.end(), picture), shown.end()) << picture << "\n" << html;
}

// The frame seen and the differences go to the output folder: --out, else
// the report's folder, else a new folder under the temporary directory that
// the message names; never beside the scenario and its expected frame.
TEST(ScenarioFailure, TheFramesSeenGoToTheOutputFolderNeverIntoTheSources)
{
    test::TempDir dir;
    const fs::path sources = fs::path(dir.path) / "sources";
    fs::create_directory(sources);
    for (const char *name : {"wrong_frame.scenario", "demo_dial_5.png"})
        fs::copy_file(kScenarios / name, sources / name);
    const fs::path tmp = fs::path(dir.path) / "tmp";
    fs::create_directory(tmp);
    const struct {
        std::string options;
        fs::path folder;  // empty: the one named in the message, under tmp
    } cases[] = {
        {"--out '" + dir.path + "/out'", fs::path(dir.path) / "out"},
        {"--report '" + dir.path + "/report'", fs::path(dir.path) / "report"},
        {"--out '" + dir.path + "/out2' --report '" + dir.path + "/report2'", fs::path(dir.path) / "out2"},
        {"", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        Outcome run =
            run_uisim("--scenario '" + (sources / "wrong_frame.scenario").string() + "' " + c.options,
                      "TMPDIR='" + tmp.string() + "'");
        EXPECT_EQ(run.status, 1) << run.output;
        fs::path folder = c.folder;
        if (!folder.empty()) {
            EXPECT_TRUE(fs::is_empty(tmp)) << "nothing under the temporary directory";
        } else {
            std::smatch named;
            ASSERT_TRUE(std::regex_search(run.output, named,
                                          std::regex(R"(the frame is in (\S+)/demo_dial_5_actual\.png)")))
                << run.output;
            folder = named[1].str();
            EXPECT_EQ(folder.parent_path(), tmp) << run.output;
        }
        for (const char *picture : {"demo_dial_5_actual.png", "demo_dial_5_diff.png"}) {
            EXPECT_TRUE(fs::exists(folder / picture)) << picture << "\n" << run.output;
            EXPECT_NE(run.output.find((folder / picture).string()), std::string::npos) << run.output;
        }
        std::vector<std::string> in_sources;
        for (const auto &entry : fs::directory_iterator(sources))
            in_sources.push_back(entry.path().filename().string());
        std::sort(in_sources.begin(), in_sources.end());
        EXPECT_EQ(in_sources, (std::vector<std::string>{"demo_dial_5.png", "wrong_frame.scenario"}));
    }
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
        {"expect no packet\n", "line 1: \"expect no packet\" takes 2 argument(s), not 0"},
        {"expect no colour for 5\n", "line 1: unknown step \"expect no colour\""},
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

// "expect no ... for MS" moves the virtual clock by MS and holds when
// nothing of its kind came: neither since the last expectation of its kind
// nor during the span, nor (while a program runs) in the moment after it.
// Each failing one says what came.
TEST(ScenarioNegative, ExpectationsOfNothingHoldOrSayWhatCame)
{
    setenv("UISVR_TIMER_CLIENT", TIMER_CLIENT, 1);
    const std::string page = "send T \"disp\\n<MHello\\n\"\n";
    const std::string timer = "run {UISVR_TIMER_CLIENT} {root}\nexpect log \"timer: armed\"\n";
    const struct {
        std::string text;
        const char *failure;  // in the report; null: the scenario passes
    } cases[] = {
        {"connect\nkey 1\nexpect no packet for 0\n",
         "step 3 failed: expect no packet for 0\n  expected no packet for 0 ms; received since the last "
         "packet expectation: K \"1\""},
        {"connect\nkey 1\nexpect packet K \"1\"\nexpect no packet for 2000\n", nullptr},
        // The display dims 30 s after the last key.
        {page + "expect no log \"levels dim\" for 29999\n", nullptr},
        {page + "expect no log \"levels dim\" for 29999\nexpect no log \"levels dim\" for 1\n",
         "step 3 failed: expect no log \"levels dim\" for 1\n  expected no log line with \"levels dim\" for "
         "1 "
         "ms; seen: uisim: levels dim"},
        {page + "advance 30000\nexpect no log \"levels dim\" for 0\n", "seen: uisim: levels dim"},
        {page + "advance 30000\nexpect log \"levels dim\"\nexpect no log \"levels dim\" for 0\n", nullptr},
        {page + "expect frame unchanged for 100000\nexpect panel off\n", nullptr},
        // A program's timer on the virtual clock: it redraws at 2000 ms.
        {timer + "expect no log \"timer: fired\" for 1999\nexpect frame unchanged for 0\n", nullptr},
        {timer + "expect no log \"timer: fired\" for 2000\n",
         "expected no log line with \"timer: fired\" for 2000 ms; seen: scenario_timer_client: timer: fired "
         "after 2000 ms of its clock"},
        {timer + "expect frame unchanged for 1999\nexpect frame unchanged for 1\n",
         "step 4 failed: expect frame unchanged for 1\n  expected the frame unchanged for 1 ms; it changed "
         "(1 "
         "frame written): "},
        {"expect no packet in 5\n", "a negative expectation ends in \"for MS\""},
        {"expect frame unchanged for -1\n", "a negative expectation ends in \"for MS\""},
    };
    test::TempDir dir;
    const std::string file = dir.path + "/negative.scenario";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(file) << c.text;
        Outcome run = run_uisim("--scenario '" + file + "' --out '" + dir.path + "/out'");
        EXPECT_EQ(run.status, c.failure ? 1 : 0) << run.output;
        if (c.failure) {
            EXPECT_NE(run.output.find(c.failure), std::string::npos) << run.output;
        }
    }
    // The changed frame's pictures: before, after and the differences.
    for (const char *picture : {"line-4_before.png", "line-4_actual.png", "line-4_diff.png"}) {
        emu::Frame frame{};
        EXPECT_TRUE(emu::read_frame_png(dir.path + "/out/" + picture, frame)) << picture;
    }
}

std::vector<size_t> positions(const std::string &text, const std::vector<std::string> &parts)
{
    std::vector<size_t> at;
    for (const std::string &part : parts)
        at.push_back(text.find(part));
    return at;
}

// Several files, or a folder's *.scenario files in name order: each on a
// fresh terminal (its first connection is #1 again), each reported, a
// summary at the end, one JUnit file with a suite each and a report folder
// with a sub-folder each and an index; exit 1 when any failed.
TEST(ScenarioRun, SeveralFilesAndAFolderRunEachScenarioOnItsOwnTerminal)
{
    test::TempDir dir;
    const fs::path suite = fs::path(dir.path) / "suite", empty = fs::path(dir.path) / "empty";
    fs::create_directories(suite / "deeper");
    fs::create_directory(empty);
    const std::string passing = "connect\nsend T \"disp\\n<MHello\\n\"\n";
    std::ofstream(suite / "c_pass.scenario") << passing;
    std::ofstream(suite / "a_pass.scenario") << passing;
    std::ofstream(suite / "b_fail.scenario") << "timeout 200\nconnect\nkey 2\nexpect no packet for 0\n";
    std::ofstream(suite / "notes.txt") << "bogus\n";
    std::ofstream(suite / "deeper" / "d.scenario") << "bogus\n";
    const std::string junit = dir.path + "/junit.xml", report = dir.path + "/report";

    Outcome run =
        run_uisim("--scenario '" + suite.string() + "' --junit '" + junit + "' --report '" + report + "'");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("a_pass.scenario: passed (2 steps)"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("b_fail.scenario:4: step 4 failed"), std::string::npos) << run.output;
    EXPECT_NE(
        run.output.find("3 scenarios: 2 passed, 1 failed\n  failed: " + (suite / "b_fail.scenario").string()),
        std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("d.scenario"), std::string::npos) << run.output;

    const std::string xml = read_file(junit);
    EXPECT_EQ(xml.find("<testsuites"), xml.rfind("<testsuites")) << xml;
    const std::vector<size_t> order =
        positions(xml, {"<testsuite name=\"" + (suite / "a_pass.scenario").string() + "\"",
                        "<testsuite name=\"" + (suite / "b_fail.scenario").string() + "\"",
                        "<testsuite name=\"" + (suite / "c_pass.scenario").string() + "\""});
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()) && order.back() != std::string::npos) << xml;
    EXPECT_NE(xml_element(xml, "testsuite", "b_fail.scenario").find("failures=\"1\""), std::string::npos)
        << xml;
    for (const char *name : {"a_pass.scenario", "c_pass.scenario"}) {
        const std::string connect =
            xml_element(xml_element(xml, "testsuite", name), "testcase", "line 1: connect");
        EXPECT_NE(connect.find(" #1 FP open "), std::string::npos) << name << "\n" << xml;
    }

    const std::string index = read_file(fs::path(report) / "index.html");
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    const std::vector<size_t> links = positions(
        index, {"href=\"a_pass/index.html\"", "href=\"b_fail/index.html\"", "href=\"c_pass/index.html\""});
    EXPECT_TRUE(std::is_sorted(links.begin(), links.end()) && links.back() != std::string::npos) << index;
    for (const char *name : {"a_pass", "b_fail", "c_pass"})
        EXPECT_NE(read_file(fs::path(report) / name / "index.html").find("<div class=\"strip\">"),
                  std::string::npos)
            << name;

    // Files as given, in that order; all passing: exit 0.
    Outcome given = run_uisim("--scenario '" + (suite / "c_pass.scenario").string() + "' '" +
                              (suite / "a_pass.scenario").string() + "' --junit '" + junit + "'");
    EXPECT_EQ(given.status, 0) << given.output;
    EXPECT_NE(given.output.find("2 scenarios: 2 passed, 0 failed"), std::string::npos) << given.output;
    const std::string given_xml = read_file(junit);
    EXPECT_LT(given_xml.find("c_pass.scenario"), given_xml.find("a_pass.scenario")) << given_xml;

    Outcome none = run_uisim("--scenario '" + empty.string() + "'");
    EXPECT_EQ(none.status, 1) << none.output;
    EXPECT_NE(none.output.find(empty.string() + ": no *.scenario files in the folder"), std::string::npos)
        << none.output;
}

// --update writes a PNG once in a run: another step of the same or another
// file that would write it with another frame (outside the masks of both)
// fails, names both steps and leaves the first frame.
TEST(ScenarioUpdate, APictureIsWrittenOnceInARun)
{
    test::TempDir dir;
    const std::string hello = "send T \"disp\\n<MHello\\n\"\n", jello = "send T \"disp\\n<MJello\\n\"\n";
    auto write = [&](const std::string &name, const std::string &text) {
        std::ofstream(fs::path(dir.path) / name) << text;
        return "'" + dir.path + "/" + name + "'";
    };
    ASSERT_EQ(
        run_uisim("--update --scenario " + write("reference.scenario", hello + "expect frame hello.png\n"))
            .status,
        0);
    emu::Frame reference{};
    ASSERT_TRUE(emu::read_frame_png(dir.path + "/hello.png", reference));

    const struct {
        std::vector<std::pair<std::string, std::string>> files;
        const char *failure;  // null: the run passes
    } cases[] = {
        {{{"twice.scenario", hello + "expect frame same.png\n" + jello + "expect frame same.png\n"}},
         "same.png was written in this run by %s/twice.scenario:2 from another frame than this step's "
         "(%s/twice.scenario:4), and is not written twice: "},
        {{{"first.scenario", hello + "expect frame same.png\n"},
          {"second.scenario", jello + "expect frame same.png\n"}},
         "same.png was written in this run by %s/first.scenario:2 from another frame than this step's "
         "(%s/second.scenario:2)"},
        {{{"equal.scenario", hello + "expect frame same.png\n" + hello + "expect frame same.png\n"}},
         nullptr},
        // The words are in the band y 40..79.
        {{{"masked.scenario",
           hello + "expect frame same.png\n" + jello + "expect frame same.png mask 0,40,160,40\n"}},
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.files.front().first);
        fs::remove(fs::path(dir.path) / "same.png");
        std::string paths;
        for (const auto &[name, text] : c.files)
            paths += " " + write(name, text);
        Outcome run = run_uisim("--update --scenario" + paths + " --out '" + dir.path + "/out'");
        EXPECT_EQ(run.status, c.failure ? 1 : 0) << run.output;
        if (c.failure) {
            char message[512];
            std::snprintf(message, sizeof message, c.failure, dir.path.c_str(), dir.path.c_str());
            EXPECT_NE(run.output.find(message), std::string::npos) << message << "\n" << run.output;
        }
        emu::Frame written{};
        ASSERT_TRUE(emu::read_frame_png(dir.path + "/same.png", written)) << run.output;
        EXPECT_EQ(written, reference) << "the first frame stays";
    }
}

// Each step's protocol records and the server's log lines apart from its
// trace lines, in --verbose, the JUnit file and the HTML report (with a
// checkbox for each kind of line).
TEST(ScenarioReports, EachStepCarriesItsProtocolRecordsAndLogLinesApartFromTraceLines)
{
    test::TempDir dir;
    const std::string file = dir.path + "/records.scenario", junit = dir.path + "/junit.xml",
                      report = dir.path + "/report";
    std::ofstream(file) << "connect\nsend T \"disp\\n<MHello\\n\"\nkey 1\nexpect packet K \"1\"\n";
    Outcome run =
        run_uisim("--verbose --scenario '" + file + "' --junit '" + junit + "' --report '" + report + "'");
    ASSERT_EQ(run.status, 0) << run.output;

    // The request, the key's packet, its log line (the backlight) and its trace line.
    const std::string request = "#1 FP request T disp | <MHello", packet = "#1 FP packet  K \"1\"",
                      log = "log   server: uisvr: L4 back_light (bl:", trace = "trace server: key event 0x53";
    for (const std::string &line :
         {"  tap   0.000 " + request, "  tap   0.000 " + packet, "  " + log, "  " + trace})
        EXPECT_NE(run.output.find("\n" + line), std::string::npos) << line << "\n" << run.output;
    EXPECT_EQ(run.output.find("trace server: uisvr: L"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("log   server: key event"), std::string::npos) << run.output;

    auto xml_text = [](std::string text) {
        for (auto [from, to] : {std::pair{"<", "&lt;"}, {"\"", "&quot;"}})
            for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += std::strlen(to))
                text.replace(at, 1, to);
        return text;
    };
    const std::string xml = read_file(junit);
    const std::string sent = xml_element(xml, "testcase", "name=\"line 2: send T");
    EXPECT_NE(sent.find("<system-out>tap   0.000 " + xml_text(request)), std::string::npos) << xml;
    const std::string key = xml_element(xml, "testcase", "name=\"line 3: key 1\"");
    for (const std::string &line : {xml_text(packet), log, trace})
        EXPECT_NE(key.find(line), std::string::npos) << line << "\n" << xml;

    const std::string html = read_file(fs::path(report) / "index.html");
    for (const char *source : {"tap", "log", "trace", "prog", "uisim"})
        EXPECT_NE(html.find(std::string("<input type=\"checkbox\" id=\"show-") + source + "\" checked>"),
                  std::string::npos)
            << source << "\n"
            << html;
    const size_t step3 = html.find("id=\"step-3\""), step4 = html.find("id=\"step-4\"");
    ASSERT_LT(step3, step4) << html;
    const std::string card = html.substr(step3, step4 - step3);
    EXPECT_NE(card.find("<span class=\"tap\">tap   0.000 " + xml_text(packet)), std::string::npos) << card;
    EXPECT_NE(card.find("<span class=\"log\">" + log), std::string::npos) << card;
    EXPECT_NE(card.find("<span class=\"trace\">" + trace), std::string::npos) << card;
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
