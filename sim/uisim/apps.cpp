// SPDX-License-Identifier: GPL-2.0-only
#include "uisim/apps.h"

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "emu/child.h"
#include "uisim/scenario_runner.h"

namespace uisim {
namespace {

using namespace std::chrono_literals;

constexpr auto kAppStopGrace = 2s;

// A word as a scenario line writes it so that it reads back the same.
std::string scenario_word(const std::string &word)
{
    // A word goes through scenario::quoted when it is empty, starts with a quote, or holds a
    // space, a control character or a byte from 0x7f up; a quote further in, as in a"b, leaves it
    // plain. Taking unsigned char keeps bytes from 0x80 up from comparing as negative.
    const bool plain =
        !word.empty() && word[0] != '"' &&
        std::all_of(word.begin(), word.end(), [](unsigned char c) { return c > ' ' && c < 0x7f; });
    return plain ? word : scenario::quoted(word);
}

}  // namespace

std::string add_app(std::vector<std::vector<std::string>> &apps, const std::string &command)
{
    std::vector<Token> tokens;
    std::string error;
    if (!scenario::tokenize(command, tokens, error))
        return "--app '" + command + "': " + error;
    if (tokens.empty())
        return "--app needs a program";
    std::vector<std::string> words;
    for (const Token &token : tokens) {
        std::string ignored;
        // A trial run with empty root and dir, its result dropped: it only finds unknown names
        // early. The words are stored unfilled, so restart() fills them in anew at each start and
        // run_steps() can still show {root}.
        if (!substitute_word(token.text, "", "", ignored, error))
            return "--app '" + command + "': " + error;
        words.push_back(token.text);
    }
    // Reached only with at least one word, which is what lets restart() and run_steps() use
    // words[0] unchecked.
    apps.push_back(std::move(words));
    return {};
}

Apps::Apps(Supervisor &supervisor, std::vector<std::vector<std::string>> commands)
    : supervisor_(supervisor), commands_(std::move(commands))
{
    // After the loop's current turn: the server has only just been started.
    std::weak_ptr<bool> alive = alive_;
    // The listener holds only a weak pointer, tested again in the posted call, because this object
    // may be gone by the time either runs.
    supervisor_.on_notice([this, alive](const std::string &line) {
        if (alive.lock() && line.rfind("server started", 0) == 0)
            supervisor_.post([this, alive] {
                if (alive.lock())
                    restart();
            });
    });
}

Apps::~Apps() { stop(); }

void Apps::restart()
{
    if (commands_.empty())
        return;
    stop();
    // An app connects as it starts: the server listens once it answers.
    supervisor_.settle();
    const std::string dir = std::filesystem::current_path().string();
    for (const std::vector<std::string> &words : commands_) {
        std::vector<std::string> argv;
        std::string error;
        // A word that fails is left out, so argv ends up shorter than words: with one bad word of
        // three, 2 != 3 and nothing is started. Later good words leave error as it is, so the
        // reason survives for the notice.
        for (const std::string &word : words)
            if (std::string text; substitute_word(word, supervisor_.root(), dir, text, error))
                argv.push_back(text);
        std::unique_ptr<Program> program =
            argv.size() == words.size() ? start_program(supervisor_, argv, dir, {}, error) : nullptr;
        if (!program) {
            supervisor_.notice("app " + words[0] + " not started: " + error);
            continue;
        }
        // The raw pointer stays good when running_ grows, as only the unique_ptr moves, not the
        // Program it owns.
        Program *started = program.get();
        running_.push_back(std::move(program));
        supervisor_.watch(started->fd, [this, started] { on_output(*started); });
        supervisor_.notice("app " + started->name + " started (pid " + std::to_string(started->pid) + ")");
    }
}

void Apps::stop()
{
    for (const std::unique_ptr<Program> &program : running_) {
        // Must come before running_.clear(): the loop's callback holds a plain pointer to this
        // Program.
        close_program_output(supervisor_, *program);
        // The processes it started go with it (a wrapper script's client).
        kill(-program->pid, SIGTERM);
        emu::stop_child(program->pid, kAppStopGrace);
    }
    running_.clear();
}

void Apps::on_output(Program &program)
{
    read_program_output(supervisor_, program, [&](const std::string &line) {
        supervisor_.notice("app " + program.name + ": " + line);
    });
}

std::vector<std::string> Apps::run_steps() const
{
    std::vector<std::string> steps;
    for (const std::vector<std::string> &words : commands_) {
        std::string program = words[0];
        // A relative path is fixed to the current folder so that the scenario can be run from
        // another: in /work, ./bin/app becomes /work/bin/app. A bare name has no folder to fix,
        // and a word with '{' is not yet known to be relative.
        if (program.find('{') == std::string::npos && program.find('/') != std::string::npos &&
            std::filesystem::path(program).is_relative())
            program = std::filesystem::absolute(program).lexically_normal().string();
        std::string step = "run " + scenario_word(program);
        for (size_t i = 1; i < words.size(); ++i)
            step += " " + scenario_word(words[i]);
        steps.push_back(step);
    }
    return steps;
}

}  // namespace uisim
