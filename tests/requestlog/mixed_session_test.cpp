// SPDX-License-Identifier: GPL-2.0-only
// A long mixed session on the emulated terminal, on the virtual clock, whose
// every request to the display and GPIO devices, every write to a file or
// partition, every service request and every packet a client received is written out step by step
// and compared byte for byte with mixed_session.log beside this file. Any
// change of what the devices, the flash or the clients see shows up here.
//
// The reference is only ever written on purpose: after a change that is
// meant to alter what the devices see, review the difference and run
//     UISVR_UPDATE_REQUEST_LOG=1 build/ci/tests/test_requestlog
// to make the new log the reference.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "keypad/dispatch.h"
#include "platform/app.h"
#include "platform/test_hooks.h"
#include "support/harness.h"

namespace {

constexpr char kReference[] = UISVR_SOURCE_DIR "/tests/requestlog/mixed_session.log";

// Payloads longer than this (frames, blocks) are written as their length and hash.
constexpr size_t kInlineBytes = 32;

uint64_t fnv1a(const uint8_t *data, size_t length)
{
    uint64_t hash = 14695981039346656037ULL;
    for (size_t i = 0; i < length; ++i)
        hash = (hash ^ data[i]) * 1099511628211ULL;
    return hash;
}

std::string bytes_text(const uint8_t *data, size_t length)
{
    char text[64];
    if (length > kInlineBytes) {
        std::snprintf(text, sizeof text, "%zu bytes #%016llx", length,
                      static_cast<unsigned long long>(fnv1a(data, length)));
        return text;
    }
    std::string hex;
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(text, sizeof text, "%02x", data[i]);
        hex += text;
    }
    return "[" + hex + "]";
}

// Writes to anything but the simulated devices (whose requests the emulator
// records), as the written bytes read back from the file.
std::vector<std::string> &file_writes()
{
    static std::vector<std::string> lines;
    return lines;
}
std::string traced_root;
int service_writes;  // writes to tmp/svcctl that took bytes

std::string fd_target(int fd)
{
    char link[4096];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    if (n < 0)
        return "?";
    std::string target(link, static_cast<size_t>(n));
    return target.starts_with(traced_root + "/") ? target.substr(traced_root.size() + 1) : target;
}

void record_file_call(const dev_trace_event *event)
{
    if (std::strcmp(event->call, "sync") == 0) {
        file_writes().push_back("sync");
        return;
    }
    if (std::strcmp(event->call, "write") != 0)
        return;
    const std::string target = fd_target(event->fd);
    if (target.starts_with("socket:"))
        return;
    std::string line = "write " + target + " @" + std::to_string(event->position) + " " +
                       std::to_string(event->count) + " -> " + std::to_string(event->result);
    if (event->position >= 0 && event->result > 0) {
        // Read back through a descriptor of its own: the server's may be write-only.
        std::vector<uint8_t> written(static_cast<size_t>(event->result));
        int fd = open(("/proc/self/fd/" + std::to_string(event->fd)).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && pread(fd, written.data(), written.size(), event->position) == event->result)
            line += " " + bytes_text(written.data(), written.size());
        if (fd >= 0)
            close(fd);
    }
    file_writes().push_back(line);
    if (target == "tmp/svcctl" && event->result > 0)
        ++service_writes;
}

class MixedSession : public test::ServerFixture {
protected:
    std::ostringstream log;
    std::vector<std::unique_ptr<test::Client>> clients;
    size_t service_seen = 0;

    void SetUp() override
    {
        ServerFixture::SetUp();
        log << "# SPDX-License-Identifier: GPL-2.0-only\n"
               "# What the devices, files and clients saw in mixed_session_test.cpp.\n";
        traced_root = term().root();
        dev_set_trace(record_file_call);
        take("start");
    }
    void TearDown() override
    {
        dev_set_trace(nullptr);
        ServerFixture::TearDown();
    }

    // Everything the devices, files and clients saw since the last step.
    void take(const std::string &step)
    {
        log << "== " << step << " @" << app_now_ms() << "\n";
        for (const emu::DeviceRequest &r : term().requests())
            log << r.device << " op " << r.op << " req " << r.request << " val " << r.value << " "
                << bytes_text(r.payload.data(), r.payload.size()) << "\n";
        term().clear_requests();
        for (const std::string &line : file_writes())
            log << line << "\n";
        file_writes().clear();
        // The emulator reads tmp/svcctl in its own thread: wait for what was written.
        const size_t written = static_cast<size_t>(service_writes);
        test::wait_until([&] { return term().service_requests().size() >= written; });
        const std::vector<std::string> service = term().service_requests();
        for (; service_seen < service.size(); ++service_seen)
            log << "svcctl "
                << bytes_text(reinterpret_cast<const uint8_t *>(service[service_seen].data()),
                              service[service_seen].size())
                << "\n";
        for (size_t i = 0; i < clients.size(); ++i)
            for (const test::Packet &p : clients[i]->packets())
                log << "client " << i << " packet " << p.type << " "
                    << bytes_text(reinterpret_cast<const uint8_t *>(p.payload.data()), p.payload.size())
                    << "\n";
    }
    void open_client(const std::string &step)
    {
        clients.push_back(connect());
        take(step);
    }
    void send(size_t client, char cmd, std::string_view payload = {})
    {
        request(*clients[client], cmd, payload);
        take(std::string("client ") + std::to_string(client) + " " + cmd);
    }
    void keys(const std::vector<uint8_t> &codes, const std::string &step)
    {
        for (uint8_t code : codes)
            key(code);
        take(step);
    }
    void logical_key(unsigned char logical)
    {
        uisvr_dispatch_key(server(), logical);
        pump();
        take(std::string("logical key ") + static_cast<char>(logical));
    }
    void wait(long long ms)
    {
        advance(ms);
        take("after " + std::to_string(ms) + " ms");
    }
};

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Scan codes.
constexpr uint8_t k1 = 0x53, k2 = 0x52, k3 = 0x51, k5 = 0x42, k9 = 0x31, kStar = 0x23, kHash = 0x21;
constexpr uint8_t kSelect = 0x11, kSubmit = 0x02, kDelete = 0x12, kDeleteRelease = 0x92, kFunction = 0x73;
constexpr uint8_t kHold = 0x03, kHoldRelease = 0x83;

TEST_F(MixedSession, DeviceFileAndClientTrafficMatchesTheReference)
{
    open_client("client 0 connects");
    send(0, 'T', "disp\n<LHello\n<MSecond line\n<RRight\nnotify\n<S Notice\n");
    keys({k1, k2, kStar, kHash, kFunction, k1}, "keys on a text page");
    send(0, 'W');
    send(0, 'B', std::string("\x02\x01", 2));
    send(0, 'B', std::string("\x04\x01", 2));
    send(0, 'B', std::string("\x03\x03", 2));
    send(0, 'B', std::string("\x03\xff", 2));
    send(0, 'B', std::string("\x02\x00", 2));
    send(0, 'T', "disp\n<MAfter the icons\n");

    send(0, 'M', "Settings\n<ZVolume\n<RRingtone\nDisplay\nNetwork\nBack");
    logical_key('d');
    wait(600);
    logical_key('D');
    logical_key('u');
    wait(1000);  // past the first line: wraps to the last
    logical_key('U');
    send(0, 't', "2");
    send(0, 't', "7fffffff");
    keys({kSelect}, "menu choice");

    send(0, 'i', "disp\n<MVolume\n<i1\n<M12345");
    send(0, 'L', "5");
    keys({k9, kDelete, kDeleteRelease, k3}, "typing on an input screen");
    send(0, 'G');

    open_client("client 1 connects and takes the focus");
    send(1, 'p', "disp\n<MPassword\n<i2\n");
    send(1, 'S', "ALPHABET");
    keys({k2, k2, k2}, "multi-tap");
    wait(1100);
    keys({k3, k5, k5}, "more letters");
    wait(1100);
    send(1, 'm', "secret");
    keys({kSubmit}, "masked submit");
    send(0, 'T', "disp\n<MStored while not the focus\n");

    open_client("client 2 connects");
    send(2, 'I', "disp\n<MFull screen input\n<i3\n");
    keys({k1, k2, kHash}, "full-screen input");
    send(2, 'P', "disp\n<MFull screen masked\n<i3\n");
    send(2, 'S', "ALPHABET");
    keys({k9, k9}, "full-screen masked letters");
    send(2, 'G');
    send(2, 'w', "disp\n<LFull\n<MScreen\n<RText\n");
    clients[2]->close();
    pump();
    take("client 2 goes away");
    clients[1]->close();
    pump();
    take("client 1 goes away");

    term().write_settings(
        {{"SIP_LOCAL_PHONE_NUM", "4711"}, {"UPTIME_COUNTER", "5"}, {"BOOT_CYCLE_COUNTER", "2"}});
    send(0, 'T', "disp\n<MNew extension\n");
    send(0, 'o', "lock");
    send(0, 'o', "unlock");
    send(0, 'o', "disoff");
    send(0, 'o', "dison");

    wait(30000);  // dim, the backlight starts blinking
    wait(16000);  // the blinking ends dark
    wait(14000);  // off
    keys({k5}, "a key wakes the display");
    wait(61000);

    keys({kHold}, "hold pressed");
    wait(11000);
    keys({kHoldRelease}, "hold released: factory reset");
    wait(5000);

    const std::string reference = read_file(kReference);
    if (std::getenv("UISVR_UPDATE_REQUEST_LOG")) {
        std::ofstream(kReference, std::ios::binary) << log.str();
        GTEST_SKIP() << "wrote " << kReference;
    }
    ASSERT_FALSE(reference.empty()) << kReference << " is missing";
    if (log.str() != reference) {
        const std::string actual = "mixed_session.log.actual";  // in the working directory (the build tree)
        std::ofstream(actual, std::ios::binary) << log.str();
        FAIL() << "the session's traffic differs from " << kReference << "; see " << actual;
    }
}

}  // namespace
