// SPDX-License-Identifier: GPL-2.0-only
// A run of scenarios: the files and folders named, each scenario read and
// run in turn on a terminal of its own, and the reports of them all: one
// JUnit file, and with several scenarios a sub-folder each in the report
// and output folders, an index and a summary.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "uisim/scenario_runner.h"

namespace uisim::scenario {

std::optional<fs::path> RunState::out_folder(const std::string &sub, std::string &error)
{
    if (out.empty()) {
        std::string name = (fs::temp_directory_path() / "uisim-out-XXXXXX").string();
        if (!mkdtemp(name.data())) {
            error = "cannot make a folder for the frames seen (" + name + "): " + std::strerror(errno);
            return std::nullopt;
        }
        out = name;
    }
    const fs::path folder = sub.empty() ? out : out / sub;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        error = "cannot make " + folder.string() + ": " + ec.message();
        return std::nullopt;
    }
    return folder;
}

namespace {

// The scenarios a path names: the file itself, or a folder's *.scenario
// files in the order of their names. Empty for a folder without any.
std::vector<std::string> scenario_files(const std::string &path)
{
    std::error_code ec;
    if (!fs::is_directory(path, ec))
        return {path};
    std::vector<std::string> files;
    for (const fs::directory_entry &entry : fs::directory_iterator(path, ec))
        if (entry.path().extension() == ".scenario" && entry.is_regular_file(ec))
            files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

ScenarioRecord not_run(const ScenarioPlace &place, const std::string &why)
{
    std::printf("%s: %s\n", place.file.c_str(), why.c_str());
    return {place.file, {}, {}, why, {}, 0, place.report};
}

// Reads the scenario and runs it on a supervisor of its own; interrupted
// when a signal stopped the supervisor before the steps were done.
ScenarioRecord run_one(const SupervisorOptions &supervisor_options, const ScenarioOptions &options,
                       const ScenarioPlace &place, RunState &run, bool &interrupted)
{
    std::ifstream in(place.file, std::ios::binary);
    if (!in)
        return not_run(place, "cannot read the scenario");
    std::stringstream text;
    text << in.rdbuf();
    std::vector<ScenarioStep> steps;
    std::string error;
    if (!parse_scenario(text.str(), steps, error))
        return not_run(place, error);

    Supervisor supervisor(supervisor_options);
    Runner runner(supervisor, options, place, run, std::move(steps));
    // The supervisor keeps its listeners: they outlive the runner and must know.
    auto alive = std::make_shared<Runner *>(&runner);
    supervisor.on_notice([alive](const std::string &line) {
        if (*alive)
            (*alive)->on_notice(line);
    });
    supervisor.on_tap_record([alive](const std::string &datagram) {
        if (*alive)
            (*alive)->on_tap_record(datagram);
    });
    ScenarioRecord record;
    std::atomic<bool> finished{false};
    std::thread steps_thread([&] {
        record = runner.execute();
        finished = true;
        supervisor.post([&supervisor] { supervisor.quit(); });
    });
    supervisor.run();
    interrupted = !finished;
    // Interrupted: the steps give up waiting for the loop.
    runner.stopping = true;
    steps_thread.join();
    *alive = nullptr;
    return record;
}

// Each scenario's place; with several, sub-folders named after the files,
// "-2", "-3" added where two have the same name.
std::vector<ScenarioPlace> places_of(const std::vector<std::string> &files, const ScenarioOptions &options,
                                     bool several)
{
    std::vector<ScenarioPlace> places;
    std::set<std::string> taken;
    for (const std::string &file : files) {
        ScenarioPlace place{file, {}, options.report};
        if (several) {
            const std::string stem = fs::path(file).stem().string();
            place.sub = stem;
            for (int n = 2; !taken.insert(place.sub).second; ++n)
                place.sub = stem + "-" + std::to_string(n);
            if (!place.report.empty())
                place.report /= place.sub;
        }
        places.push_back(std::move(place));
    }
    return places;
}

void write_html(const ScenarioRecord &record)
{
    std::error_code ec;
    fs::create_directories(record.report, ec);
    if (write_html_report(record.report, record))
        std::printf("report: %s\n", (record.report / "index.html").c_str());
    else
        std::printf("cannot write the report %s\n", (record.report / "index.html").c_str());
}

void print_summary(const std::vector<ScenarioRecord> &records)
{
    const auto failed =
        std::count_if(records.begin(), records.end(), [](const auto &r) { return !r.passed(); });
    std::printf("%zu scenarios: %zu passed, %zu failed\n", records.size(),
                records.size() - static_cast<size_t>(failed), static_cast<size_t>(failed));
    for (const ScenarioRecord &record : records)
        if (!record.passed())
            std::printf("  failed: %s\n", record.file.c_str());
}

}  // namespace

}  // namespace uisim::scenario

namespace uisim {

int run_scenarios(const SupervisorOptions &supervisor_options, const ScenarioOptions &options)
{
    using namespace scenario;
    bool several = options.paths.size() > 1;
    std::vector<std::string> files;
    std::set<std::string> empty_folders;  // named, without a scenario: a failure of the run
    for (const std::string &path : options.paths) {
        std::error_code ec;
        several = several || fs::is_directory(path, ec);
        std::vector<std::string> found = scenario_files(path);
        if (found.empty()) {
            empty_folders.insert(path);
            found.push_back(path);
        }
        files.insert(files.end(), found.begin(), found.end());
    }
    RunState run;
    run.out = options.out.empty() ? options.report : options.out;
    std::vector<ScenarioRecord> records;
    for (const ScenarioPlace &place : places_of(files, options, several)) {
        bool interrupted = false;
        records.push_back(empty_folders.count(place.file)
                              ? not_run(place, "no *.scenario files in the folder")
                              : run_one(supervisor_options, options, place, run, interrupted));
        if (!place.report.empty())
            write_html(records.back());
        if (interrupted)
            break;
    }
    if (!options.junit.empty() && !write_junit(options.junit, records))
        std::printf("cannot write the JUnit report %s\n", options.junit.c_str());
    if (several && !options.report.empty()) {
        if (write_html_index(options.report, records))
            std::printf("report: %s\n", (fs::path(options.report) / "index.html").c_str());
        else
            std::printf("cannot write the report %s/index.html\n", options.report.c_str());
    }
    if (several)
        print_summary(records);
    std::fflush(stdout);
    const bool passed = std::all_of(records.begin(), records.end(), [](const auto &r) { return r.passed(); });
    return passed && records.size() == files.size() ? 0 : 1;
}

}  // namespace uisim
