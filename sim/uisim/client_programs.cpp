// SPDX-License-Identifier: GPL-2.0-only
#include "uisim/client_programs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "emu/child.h"
#include "uisim/programs.h"

namespace uisim {

// Copies word to out in one pass. Text filled in is not searched again, so a value that itself
// holds {dir} stays as it is. On failure out keeps what was built so far and is not to be used.
bool substitute_word(const std::string &word, const std::string &root, const std::string &dir,
                     std::string &out, std::string &error)
{
    out.clear();
    for (size_t i = 0; i < word.size();) {
        size_t open = word.find('{', i);
        // A missing '{' carries npos over to close, so the one test below covers both cases; an
        // unclosed a{b is copied literally.
        size_t close = open == std::string::npos ? open : word.find('}', open);
        if (close == std::string::npos) {
            out += word.substr(i);
            break;
        }
        out += word.substr(i, open - i);
        std::string name = word.substr(open + 1, close - open - 1);
        if (name == "root") {
            out += root;
        } else if (name == "dir") {
            out += dir;
        } else if (name == "uidemo") {
            out += default_demo();
        } else if (const char *value = std::getenv(name.c_str())) {
            // A variable that is set but empty counts as found and adds nothing; only an unset one
            // is an error.
            out += value;
        } else {
            error = "{" + name + "} is neither root, dir, uidemo nor a variable of the environment";
            return false;
        }
        i = close + 1;
    }
    return true;
}

std::unique_ptr<Program> start_program(const Supervisor &supervisor, std::vector<std::string> argv,
                                       const std::filesystem::path &dir, std::vector<std::string> extra_env,
                                       std::string &error)
{
    const std::filesystem::path program = argv[0];
    if (program.is_relative() && argv[0].find('/') != std::string::npos)
        argv[0] = (dir / program).lexically_normal().string();
    int out[2];
    // Close-on-exec keeps both ends out of other programs started meanwhile; a stray copy of the
    // write end would hold back the end of output.
    if (pipe2(out, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return nullptr;
    }
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (std::string clock = supervisor.client_clock_env(); !clock.empty())
        extra_env.push_back(clock);
    pid_t pid = emu::spawn_program(argv, null_fd, out[1], out[1], extra_env);
    // The parent's own write end has to go, or read() would never report the end of output.
    close(out[1]);
    close(null_fd);
    if (pid < 0) {
        close(out[0]);
        error = "cannot run " + argv[0] + ": " + std::strerror(errno);
        return nullptr;
    }
    // Only the read end is made non-blocking; the program's writes still block when the pipe is
    // full.
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    auto started = std::make_unique<Program>();
    started->pid = pid;
    started->fd = out[0];
    started->name = program.filename().string();
    return started;
}

void read_program_output(Supervisor &supervisor, Program &program,
                         const std::function<void(const std::string &line)> &on_line)
{
    char buf[4096];
    ssize_t got = read(program.fd, buf, sizeof buf);
    // Nothing to read yet, or a signal came in between: not the end, so the descriptor stays
    // watched.
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0) {
        if (!program.partial.empty())
            on_line(program.partial);
        program.partial.clear();
        close_program_output(supervisor, program);
        return;
    }
    program.partial.append(buf, static_cast<size_t>(got));
    // With "ab" left over and "c\nde\nf" read, this passes on "abc" and "de" and keeps "f" for the
    // next call.
    for (size_t end; (end = program.partial.find('\n')) != std::string::npos;) {
        on_line(program.partial.substr(0, end));
        program.partial.erase(0, end + 1);
    }
}

void close_program_output(Supervisor &supervisor, Program &program)
{
    // Makes a second call harmless: the end of output may already have closed it before the owner
    // stops the program.
    if (program.fd < 0)
        return;
    // Unwatched while the number is still ours; once closed, the system may give it to another
    // file.
    supervisor.unwatch(program.fd);
    close(program.fd);
    program.fd = -1;
}

}  // namespace uisim
