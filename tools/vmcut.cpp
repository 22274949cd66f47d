// SPDX-License-Identifier: GPL-2.0-only
// vmcut: the judge of the power cuts made in the terminal image
// (scripts/vm-test.sh). It seeds the flash the cuts start from; after a cut
// it lets the next start run on the flash the cut left (the host build of the
// server, or the guest booted on it) and says whether the terminal came out
// as it must: the counters kept, the flash either untouched or wholly reset,
// and the reboot asked for exactly when the reset had taken hold. It reads
// the flash with its own code (the emulator's registry reader and the reset
// journal's layout of docs/factory-reset.md), not with the server's.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "emu/child.h"
#include "emu/registry_image.h"
#include "emu/terminal.h"
#include "storage/md5.h"

namespace {

using namespace std::chrono_literals;
using args = command_args;

constexpr const char *usage = R"(usage: vmcut COMMAND ARGS...

  seed DIR        the flash the power cuts start from: the partitions of a
                  simulated terminal, fla5, fla6 and fla7 full of bytes that
                  are never zero, the settings (the counters 12345 and 67) in
                  fla5's registry
  judge BEFORE CUT REQUESTS (--server UISVR | --booted AFTER STARTED)
                  the flash before the reset (BEFORE) and as a cut left it
                  (CUT), with the reboot requests made before the cut; the
                  next start is the host build of the server UISVR run once on
                  a copy of CUT, or the guest booted on CUT, which left AFTER
                  and made STARTED requests. Prints "OK CLASS: ..." or "FAIL
                  ...", and exits 0 or 1
  registry DIR    what the syscfg entry of fla5's registry in DIR holds
                  after the registry check wrote the lines of "seq 1000 1799"
                  there: "whole", "as before" (the seed's settings), "torn:
                  ..." or "broken: ..."
)";

constexpr size_t kBlock = 4096;
const char *const kPartitions[] = {"fla5", "fla6", "fla7", "hwinfo"};
const char kSettings[] =
    "SIP_LOCAL_PHONE_NUM=\"2000\"\nUPTIME_COUNTER=\"12345\"\nBOOT_CYCLE_COUNTER=\"67\"\n";
const char kCounters[] = "UPTIME_COUNTER=\"12345\"\nBOOT_CYCLE_COUNTER=\"67\"\n";
constexpr char kRequest[] = "start reboot";

struct failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw failure(path + ": cannot read");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!(out << bytes))
        throw failure(path + ": cannot write");
}

// The partitions of a directory, by name.
using Flash = std::map<std::string, std::string>;

Flash read_flash(const std::string &dir)
{
    Flash flash;
    for (const char *name : kPartitions)
        flash[name] = read_file(dir + "/" + name);
    return flash;
}

// Bytes that are never zero, different for each partition.
std::string pattern(size_t size, int seed)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<char>((i * 13 + static_cast<size_t>(seed)) % 251 + 1);
    return bytes;
}

// The registry check's data: the lines 1000 to 1799 (4000 bytes, so that the
// entry runs from block 0 into block 1), as BusyBox's "seq 1000 1799" makes them.
std::string registry_lines()
{
    std::string lines;
    for (int n = 1000; n < 1800; n++)
        lines += std::to_string(n) + "\n";
    return lines;
}

int run_seed(const args &a)
{
    if (a.size() != 1)
        throw failure("seed takes the directory");
    emu::TerminalOptions options;
    options.seed_registry = false;
    emu::make_flash(a[0], options);
    for (int i : {5, 6, 7})
        write_file(a[0] + "/fla" + std::to_string(i), pattern(options.partition_size, i));
    if (!emu::write_registry_image(a[0] + "/fla5", 0, "syscfg", kSettings))
        throw failure(a[0] + "/fla5: cannot write the settings");
    return 0;
}

// ---- The reset journal, read as docs/factory-reset.md lays it out ----

enum class journal { none, erasing, reboot_pending };

journal journal_of(const std::string &fla5)
{
    static constexpr char magic[] = "FACTORY RESET v1";
    static constexpr char mark[16] = "REBOOT PENDING";
    if (fla5.size() < kBlock)
        return journal::none;
    const auto *block =
        reinterpret_cast<const unsigned char *>(fla5.data()) + (fla5.size() / kBlock - 1) * kBlock;
    int32_t length;
    std::memcpy(&length, block + 32, sizeof length);
    if (std::memcmp(block, magic, 16) != 0 || length < 0 || length >= 1024)
        return journal::none;
    unsigned char digest[16];
    MD5(block + 32, sizeof length + static_cast<size_t>(length), digest);
    if (std::memcmp(digest, block + 16, sizeof digest) != 0)
        return journal::none;
    return std::memcmp(block + 1060, mark, sizeof mark) == 0 ? journal::reboot_pending : journal::erasing;
}

// ---- The next start ----

struct start {
    Flash flash;   // as the start left it
    int requests;  // "start reboot" written by it
};

int count_requests(const std::string &written)
{
    int n = 0;
    for (size_t at = written.find(kRequest); at != std::string::npos; at = written.find(kRequest, at + 1))
        n++;
    return n;
}

// Waits for a child of this process (the server's first process, or the
// daemon it leaves, which this subreaper adopts) for up to 20 s; kills it
// then. Its wait status.
int wait_for(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            throw failure("the server's start did not end within 20 s");
        }
        std::this_thread::sleep_for(2ms);
    }
    return status;
}

// The host build of the server started once, as the init script starts it
// (--daemon: its first process ends once the start-up, with whatever the
// reset journal asks of it, is done), on a terminal root holding the cut
// flash; then stopped.
start host_start(const std::string &server, const Flash &cut)
{
    emu::TerminalOptions options;
    options.service_controller = false;
    options.record_requests = false;
    emu::Terminal term(options);
    for (const auto &[name, bytes] : cut)
        write_file(term.path("dev/" + name), bytes);
    // Holding the FIFO open for writing as well, so that the server's
    // non-blocking open finds a reader.
    const int reader = open(term.path("tmp/svcctl").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    const int log = open(term.path("run/uisvr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (reader < 0 || log < 0 || null < 0)
        throw failure(term.root() + ": cannot set up the start");
    const std::string pidfile = term.path("run/uisvr.pid");
    const pid_t first = emu::spawn_child(
        {server, "--root", term.root(), "--virtual-time", "--daemon", "--pidfile", pidfile}, null, log, log);
    const int status = wait_for(first);
    close(null);
    close(log);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw failure("the server's start failed: " + read_file(term.path("run/uisvr.log")));
    const pid_t daemon = static_cast<pid_t>(std::stol(read_file(pidfile)));
    kill(daemon, SIGTERM);
    wait_for(daemon);

    std::string written;
    char chunk[256];
    for (ssize_t n; (n = read(reader, chunk, sizeof chunk)) > 0;)
        written.append(chunk, static_cast<size_t>(n));
    close(reader);
    return {read_flash(term.path("dev")), count_requests(written)};
}

// ---- The verdict ----

// A file of its own holding bytes, removed at the end: the emulator's
// registry code works on files.
struct scratch_file {
    std::string path;
    explicit scratch_file(const std::string &bytes)
    {
        char name[] = "/tmp/vmcut-XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0)
            throw failure(std::string("mkstemp: ") + std::strerror(errno));
        close(fd);
        path = name;
        write_file(path, bytes);
    }
    ~scratch_file() { unlink(path.c_str()); }
    scratch_file(const scratch_file &) = delete;
    scratch_file &operator=(const scratch_file &) = delete;
};

// fla5 as a reset leaves it: zeros, and the default table sealed with the
// counters record at 768.
std::string reset_fla5(size_t size)
{
    const scratch_file fla5(std::string(size, '\0'));
    if (!emu::write_registry_image(fla5.path, 0, "syscfg", kCounters))
        throw failure("cannot make the reset registry");
    return read_file(fla5.path);
}

std::string settings_of(const std::string &fla5)
{
    const scratch_file file(fla5);
    return emu::read_registry_image(file.path, 0, "syscfg");
}

// Untouched: every partition as it was but fla5's journal block, which is as
// it was or zeros (a journal torn and cleared).
bool untouched(const Flash &before, const Flash &now)
{
    const std::string &was = before.at("fla5"), &is = now.at("fla5");
    if (was.size() != is.size() || was.size() < kBlock)
        return false;
    const size_t journal = (was.size() / kBlock - 1) * kBlock;
    const std::string block = is.substr(journal, kBlock);
    return now.at("fla6") == before.at("fla6") && now.at("fla7") == before.at("fla7") &&
           now.at("hwinfo") == before.at("hwinfo") && is.compare(0, journal, was, 0, journal) == 0 &&
           is.compare(journal + kBlock, std::string::npos, was, journal + kBlock) == 0 &&
           (block == was.substr(journal, kBlock) || block == std::string(kBlock, '\0'));
}

bool wholly_reset(const Flash &before, const Flash &now)
{
    const auto zeros = [&](const char *name) {
        return now.at(name) == std::string(before.at(name).size(), '\0');
    };
    return now.at("fla5") == reset_fla5(before.at("fla5").size()) && zeros("fla6") && zeros("fla7") &&
           now.at("hwinfo") == before.at("hwinfo");
}

// "fla6: 37 of 64 blocks zero" for each partition that is neither.
std::string describe(const Flash &before, const Flash &now)
{
    std::string text;
    for (const char *name : {"fla5", "fla6", "fla7"}) {
        const std::string &bytes = now.at(name);
        int zero = 0, changed = 0;
        const size_t blocks = bytes.size() / kBlock;
        for (size_t b = 0; b < blocks; b++) {
            const std::string block = bytes.substr(b * kBlock, kBlock);
            zero += block == std::string(kBlock, '\0');
            changed += block != before.at(name).substr(b * kBlock, kBlock);
        }
        text += std::string(text.empty() ? "" : ", ") + name + ": " + std::to_string(changed) + " of " +
                std::to_string(blocks) + " blocks changed, " + std::to_string(zero) + " zero";
    }
    return text;
}

// The start of an entry's text on one line: its line ends as "\n".
std::string shown(const std::string &text)
{
    std::string line;
    for (char c : text.substr(0, 80))
        line += c == '\n' ? std::string("\\n") : std::string(1, c);
    return line + (text.size() > 80 ? "..." : "");
}

struct verdict {
    bool ok;
    std::string text;
};

verdict judge(const Flash &before, const Flash &cut, int requested, const start &next)
{
    const journal found = journal_of(cut.at("fla5"));
    const std::string counts = std::to_string(requested) + " reboot requests before the cut, " +
                               std::to_string(next.requests) + " at the start";
    const std::string settings = settings_of(next.flash.at("fla5"));
    if (settings.find("UPTIME_COUNTER=\"12345\"\n") == std::string::npos ||
        settings.find("BOOT_CYCLE_COUNTER=\"67\"\n") == std::string::npos)
        return {false, "the counters are lost: syscfg holds '" + shown(settings) + "'"};

    const bool reset = wholly_reset(before, next.flash);
    if (!reset && !untouched(before, next.flash))
        return {false, "neither untouched nor reset after the start: " + describe(before, next.flash)};
    if (!reset && requested + next.requests > 0)
        return {false, "untouched, yet a reboot was requested (" + counts + ")"};
    if (reset && requested + next.requests == 0)
        return {false, "reset, and its reboot was never requested (" + counts + ")"};
    // A sealed journal means the reset took hold and its reboot is not known
    // to be requested: the start must ask for it, and only then.
    if (next.requests != (found == journal::none ? 0 : 1))
        return {false, std::string(found == journal::none ? "no journal" : "a sealed journal") +
                           " on the cut flash, " + counts};
    static const char *const classes[] = {"finished", "requested"};
    const char *name = found != journal::none ? classes[found == journal::reboot_pending]
                       : reset                ? "done"
                                              : "untouched";
    return {true, std::string(name) + ": " + counts};
}

int run_judge(const args &a)
{
    if (a.size() != 5 && a.size() != 6)
        throw failure("judge takes BEFORE CUT REQUESTS and --server UISVR or --booted AFTER STARTED");
    const Flash before = read_flash(a[0]), cut = read_flash(a[1]);
    const int requested = std::stoi(a[2]);
    start next;
    if (a[3] == "--server" && a.size() == 5)
        next = host_start(a[4], cut);
    else if (a[3] == "--booted" && a.size() == 6)
        next = {read_flash(a[4]), std::stoi(a[5])};
    else
        throw failure("judge: --server UISVR or --booted AFTER STARTED");
    const verdict v = judge(before, cut, requested, next);
    std::printf("%s %s\n", v.ok ? "OK" : "FAIL", v.text.c_str());
    return v.ok ? 0 : 1;
}

int run_registry(const args &a)
{
    if (a.size() != 1)
        throw failure("registry takes the directory");
    const std::string path = a[0] + "/fla5", stored = emu::read_registry_image(path, 0, "syscfg");
    const std::string wanted = registry_lines();
    if (stored == wanted)
        std::puts("whole");
    else if (stored == kSettings)
        std::puts("as before");
    else if (stored.size() == wanted.size()) {
        size_t first = 0;
        while (stored[first] == wanted[first])
            first++;
        std::printf("torn: the header holds the new length, the data differs from byte %zu on\n", first);
    } else
        std::printf("broken: the entry holds %zu bytes\n", stored.size());
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // The server's daemon is adopted here when its first process ends.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    return run_command(argc, argv, "vmcut", usage,
                       {{"seed", run_seed}, {"judge", run_judge}, {"registry", run_registry}});
}
