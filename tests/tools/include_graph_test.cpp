// SPDX-License-Identifier: GPL-2.0-only
// tools/include-graph on small source trees made for each case: the folders
// as the layers, includes that run back up or resolve to nothing, files in
// no layer, and with --symbols the layers' libraries, compiled here, whose
// calls run back up while their includes do not.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/harness.h"

namespace {

namespace fs = std::filesystem;

using source_tree = std::map<std::string, std::string>;  // path under src/ -> text

struct run_result {
    int status;
    std::string output;
};

run_result run(const std::string &command)
{
    run_result result{-1, ""};
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        result.output.append(buffer, n);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class IncludeGraph : public ::testing::Test {
protected:
    // Writes the tree under src/ (and cmake/ for paths that start with "../").
    void write(const source_tree &files)
    {
        for (const auto &[path, text] : files) {
            const fs::path file = fs::path(dir.path) / "src" / path;
            fs::create_directories(file.parent_path());
            std::ofstream(file) << text;
        }
    }
    // Each layer's sources compiled into build/src/libuisvr_LAYER.a.
    void build_libraries()
    {
        const fs::path src = fs::path(dir.path) / "src", lib = fs::path(dir.path) / "build" / "src";
        fs::create_directories(lib);
        for (const auto &folder : fs::directory_iterator(src)) {
            std::string objects;
            for (const auto &file : fs::directory_iterator(folder)) {
                if (file.path().extension() != ".cpp")
                    continue;
                const fs::path object = lib / file.path().filename().replace_extension(".o");
                const std::string compile = std::string(CXX) + " -c -I" + src.string();
                ASSERT_EQ(run(compile + " -o " + object.string() + " " + file.path().string()).status, 0);
                objects += " " + object.string();
            }
            const fs::path library = lib / ("libuisvr_" + folder.path().filename().string() + ".a");
            if (!objects.empty()) {
                ASSERT_EQ(run(std::string(AR) + " rcs " + library.string() + objects).status, 0);
            }
        }
    }
    run_result check(bool symbols = false)
    {
        const std::string tool = UISVR_SOURCE_DIR "/tools/include-graph";
        const std::string src = dir.path + "/src";
        return run(tool + (symbols ? " --symbols " + dir.path + "/build " : " ") + src);
    }
    // The tree base with the files of more written over it fails, saying
    // said; returns what it printed.
    std::string expect_fault(const source_tree &base, const source_tree &more, const char *said,
                             bool symbols = false)
    {
        fs::remove_all(dir.path + "/src");
        fs::remove_all(dir.path + "/build");
        write(base);
        write(more);
        if (symbols)
            build_libraries();
        const run_result r = check(symbols);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(said), std::string::npos) << r.output;
        return r.output;
    }

    test::TempDir dir;
};

// One header per layer, each including the one below it, every layer
// reached only from above.
const source_tree layered = {
    {"platform/app.h", "#pragma once\n#include <cstdio>\nconst char *getsetting(const char *name);\n"},
    {"records/records.h", "#pragma once\n#include \"platform/app.h\"\n"},
    {"display/window.h", "#pragma once\n#include \"records/records.h\"\n"},
    {"power/oled.h", "#pragma once\n#include \"display/window.h\"\n"},
    {"storage/registry.h", "#pragma once\n#include \"platform/app.h\"\n"},
    {"core/uisvr.h", "#pragma once\n#include \"power/oled.h\"\n#include \"storage/registry.h\"\n"},
    {"core/uisvr.cpp", "#include \"uisvr.h\"\n"},
    {"keypad/keymap.h", "#pragma once\n#include \"core/uisvr.h\"\n"},
    {"main/main.cpp", "#include \"keypad/keymap.h\"\n#include \"uisvr_version.h\"\n"},
    {"../cmake/uisvr_version.h.in", "#define UISVR_VERSION \"@PROJECT_VERSION@\"\n"},
};

TEST_F(IncludeGraph, FoldersAreTheLayersInOrder)
{
    write(layered);
    const run_result r = check();
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("  main      -> keypad\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("  core      -> power, storage\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("  records   -> platform\n"), std::string::npos) << r.output;
}

// Each case adds one file to the layered tree.
TEST_F(IncludeGraph, FailsOnWhatBreaksTheLayers)
{
    const struct {
        const char *what;
        source_tree more;
        const char *said;
    } cases[] = {
        {"an include back up from records",
         {{"records/modes.h", "#include \"display/window.h\"\n"}},
         "include back up: records/modes.h (records) includes display/window.h (display)"},
        {"an include back up from core to the start-up",
         {{"core/tap.cpp", "#include \"main/main.cpp\"\n"}},
         "include back up: core/tap.cpp (core) includes main/main.cpp (main)"},
        {"an include between the peers",
         {{"storage/reset.cpp", "#include \"power/oled.h\"\n"}},
         "include back up: storage/reset.cpp (storage) includes power/oled.h (power)"},
        {"an include that resolves to nothing",
         {{"core/commands.cpp", "#include \"core/missing.h\"\n"}},
         "cannot resolve: core/commands.cpp includes \"core/missing.h\""},
        {"a header made from no template",
         {{"platform/options.cpp", "#include \"uisvr_config.h\"\n"}},
         "cannot resolve: platform/options.cpp includes \"uisvr_config.h\""},
        {"a file in no layer's folder", {{"startup/startup.cpp", "\n"}}, "in no layer: startup/startup.cpp"},
        {"a file beside the folders", {{"uisvr.h", "\n"}}, "in no layer: uisvr.h"},
        {"a cycle within a layer",
         {{"display/font.h", "#include \"display/bmp.h\"\n"}, {"display/bmp.h", "#include \"font.h\"\n"}},
         "cycle within a layer: display/bmp.h <-> display/font.h"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        expect_fault(layered, c.more, c.said);
    }
}

TEST_F(IncludeGraph, SystemIncludesAreNotItsBusiness)
{
    write(layered);
    write({{"core/protocol.cpp", "#include <sys/socket.h>\n#include <no/such/header.h>\n"}});
    const run_result r = check();
    EXPECT_EQ(r.status, 0) << r.output;
}

// The function the platform declares and storage defines; a call of it and
// of storage's own function from each layer in turn.
const source_tree framework_call = {
    {"platform/app.h", "#pragma once\nconst char *getsetting(const char *name);\n"},
    {"platform/loop.cpp", "#include \"platform/app.h\"\nint app_run() { return 0; }\n"},
    {"storage/registry.h", "#pragma once\nint read_registry();\n"},
    {"storage/settings.cpp",
     "#include \"platform/app.h\"\n#include \"storage/registry.h\"\n"
     "int read_registry() { return 1; }\n"
     "const char *getsetting(const char *) { return read_registry() ? \"2000\" : nullptr; }\n"},
    {"power/bl.cpp", "int bl_on() { return 1; }\n"},
    {"core/uisvr.cpp", "#include \"platform/app.h\"\nconst char *title() { return getsetting(\"N\"); }\n"},
    {"display/vk_window.cpp", "int draw_title(const char *n) { return n != nullptr; }\n"},
};

TEST_F(IncludeGraph, CallsDownPassWhereverTheFunctionIsDeclared)
{
    write(framework_call);
    build_libraries();
    const run_result r = check(true);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("calls:\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("  core      -> storage\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("no include or call runs back up"), std::string::npos) << r.output;
}

// Each case replaces one file of the tree above with one whose includes are
// all fine but whose call runs back up.
TEST_F(IncludeGraph, FailsOnACallBackUpThatNoIncludeShows)
{
    const struct {
        const char *what;
        source_tree changed;
        const char *said;
    } cases[] = {
        {"the display looking the setting up",
         {{"display/vk_window.cpp",
           "#include \"platform/app.h\"\nint draw_title() { return getsetting(\"N\") != nullptr; }\n"}},
         "call back up: display (vk_window.o) uses getsetting(char const*), defined in storage"},
        {"the platform calling the core",
         {{"platform/loop.cpp", "const char *title();\nint app_run() { return title() != nullptr; }\n"}},
         "call back up: platform (loop.o) uses title(), defined in core"},
        {"storage calling power, its peer",
         {{"storage/settings.cpp",
           "int bl_on();\nconst char *getsetting(const char *) { return bl_on() ? \"\" : nullptr; }\n"}},
         "call back up: storage (settings.o) uses bl_on(), defined in power"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string said = expect_fault(framework_call, c.changed, c.said, true);
        EXPECT_EQ(said.find("include back up"), std::string::npos) << said;
    }
}

// A layer with sources and no library would pass unchecked.
TEST_F(IncludeGraph, FailsOnALayerWithoutItsLibrary)
{
    write(framework_call);
    build_libraries();
    fs::remove(dir.path + "/build/src/libuisvr_power.a");
    const run_result r = check(true);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("no library of the layer power"), std::string::npos) << r.output;
}

}  // namespace
