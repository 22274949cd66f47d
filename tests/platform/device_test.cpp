// SPDX-License-Identifier: GPL-2.0-only
// Device access: partitions that never grow, simulated devices speaking the
// device protocol, and the trace of device calls.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/device_protocol.h"
#include "platform_test.h"
#include "support/harness.h"
#include "uiclient_wire.h"

namespace {

using platform_test::PlatformTest;

// Exercises the dev_* calls on plain files below a temporary root and on Unix sockets served by
// FakeDevice in a thread of its own. A trace callback copies each event into the global `traced`,
// which SetUp() empties, and a fault callback decides how much of a write is taken. FakeDevice
// plays a script of good and bad replies and records the requests; `received` may be read only
// after finish() has joined the thread. The retry tests move time with app_advance(), so waits of
// many seconds pass at once.
std::vector<dev_trace_event> traced;
void keep_event(const dev_trace_event *event) { traced.push_back(*event); }

class DeviceTest : public PlatformTest {
protected:
    void SetUp() override
    {
        PlatformTest::SetUp();
        traced.clear();
    }
};

TEST_F(DeviceTest, PartitionWritesTakeWhatFitsAndNeverGrowTheFile)
{
    // 10000 bytes take two whole blocks and 1808 bytes of a third (4096 + 4096 + 1808); the fourth
    // write gets 0.
    root.write_file("dev/fla5", std::string(10000, 'x'));
    root.write_file("usr/data", std::string(10000, 'x'));
    std::filesystem::create_symlink("fla5", root.at("dev/syscfg"));
    // The limit follows the file a link leads to, not the path opened: this link leaves dev, so
    // writes through it may grow the file.
    std::filesystem::create_symlink("../usr/data", root.at("dev/outside"));
    struct Case {
        const char *path;
        const char *file;
        std::vector<ssize_t> results;
    } cases[] = {
        {"/dev/fla5", "dev/fla5", {4096, 4096, 1808, 0}},
        {"/dev/syscfg", "dev/fla5", {4096, 4096, 1808, 0}},
        {"/usr/data", "usr/data", {4096, 4096, 4096, 4096}},
        {"/dev/outside", "usr/data", {4096, 4096, 4096, 4096}},
    };
    std::string block(4096, '\0');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // Two cases share each file, and an earlier one may have grown it to 16384 bytes, so the
        // length is set back first.
        std::filesystem::resize_file(root.at(c.file), 10000);
        int fd = dev_open(c.path, O_WRONLY);
        ASSERT_GE(fd, 0);
        std::vector<ssize_t> results;
        for (size_t i = 0; i < c.results.size(); ++i)
            results.push_back(dev_write(fd, block.data(), block.size()));
        EXPECT_EQ(results, c.results);
        dev_close(fd);
        auto expected_size = std::max<uintmax_t>(10000, 4096 * c.results.size());
        // A last result of 0 marks a case with a fixed size, which must still be 10000; the others
        // end at 4 * 4096 = 16384.
        EXPECT_EQ(std::filesystem::file_size(root.at(c.file)), c.results.back() == 0 ? 10000 : expected_size);
    }
}

TEST_F(DeviceTest, TraceSeesEveryCallWithPositionAndResult)
{
    root.write_file("dev/fla6", std::string(8192, 'x'));
    dev_set_trace(keep_event);
    int fd = dev_open("/dev/fla6", O_RDWR);
    char buf[4096];
    dev_seek(fd, 4096, SEEK_SET);
    dev_read(fd, buf, sizeof buf);
    dev_write(fd, buf, sizeof buf);
    dev_sync();
    dev_close(fd);
    // Tracing ends here, so the second dev_sync() must leave no event.
    dev_set_trace(nullptr);
    dev_sync();

    struct Seen {
        std::string call;
        long long position, count, result;
        bool operator==(const Seen &) const = default;
    };
    std::vector<Seen> seen;
    for (const dev_trace_event &e : traced)
        seen.push_back({e.call, e.position, e.count, e.result});
    // The position is the one before the call: the seek shows 0, the read 4096 and the write 8192,
    // which is the end of the file, so it takes 0 bytes. Calls without a position show -1.
    EXPECT_EQ(seen, (std::vector<Seen>{{"open", -1, 0, fd},
                                       {"seek", 0, 4096, 4096},
                                       {"read", 4096, 4096, 4096},
                                       {"write", 8192, 4096, 0},
                                       {"sync", -1, 0, 0},
                                       {"close", -1, 0, 0}}));
}

TEST_F(DeviceTest, SizeIsAFilesLengthAndNoneForWhatReportsNone)
{
    root.write_file("dev/fla5", std::string(10000, 'x'));
    root.write_file("usr/data", std::string(5000, 'x'));
    std::filesystem::create_symlink("/dev/null", root.at("dev/null"));
    ASSERT_EQ(mkfifo(root.at("dev/fifo").c_str(), 0600), 0);
    const struct {
        const char *path;
        long long size;
    } cases[] = {{"/dev/fla5", 10000}, {"/usr/data", 5000}, {"/dev/null", -1}, {"/dev/fifo", -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // Without O_NONBLOCK, opening the FIFO for reading would block until a writer came.
        const int fd = dev_open(c.path, O_RDONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(dev_size(fd), c.size);
        dev_close(fd);
    }
}

// Writes 1 and 3 pass, write 2 is torn at 100 bytes, write 4 takes nothing;
// syncs are held back.
long long faults_seen = 0;
// Returns the number of bytes a write may take, with -1 for no limit; for a sync, 0 holds it back.
// Syncs return before the counter moves, so `faults_seen` counts writes alone and stays in step
// with the table.
long long tear_second_write(const dev_trace_event *event)
{
    static const long long limits[] = {-1, 100, -1, 0};
    if (strcmp(event->call, "sync") == 0)
        return 0;
    return limits[faults_seen++ % 4];
}

TEST_F(DeviceTest, FaultInjectorTearsWritesAndHoldsBackSyncs)
{
    root.write_file("dev/fla6", std::string(4 * 4096, 'x'));
    dev_set_trace(keep_event);
    dev_set_fault(tear_second_write);
    const int fd = dev_open("/dev/fla6", O_WRONLY);
    const std::string zeros(4096, '\0');
    std::vector<ssize_t> results;
    for (int i = 0; i < 4; i++)
        results.push_back(dev_write(fd, zeros.data(), zeros.size()));
    dev_sync();
    dev_close(fd);
    dev_set_fault(nullptr);
    dev_set_trace(nullptr);

    EXPECT_EQ(results, (std::vector<ssize_t>{4096, 100, 4096, 0}));
    // Four calls for four writes: had open or close come here too, the count would be higher and
    // the limits would have shifted.
    EXPECT_EQ(faults_seen, 4);
    std::ifstream in(root.at("dev/fla6"), std::ios::binary);
    // The writes took 4096 + 100 + 4096 = 8292 bytes, so 8292 zeros stand before the 8092 old
    // bytes that remain.
    const std::string image{std::istreambuf_iterator<char>(in), {}};
    // The third write follows the 100 bytes the second took.
    EXPECT_TRUE(image == std::string(2 * 4096 + 100, '\0') + std::string(2 * 4096 - 100, 'x'));
    // The trace sees what was asked and what was taken.
    ASSERT_EQ(traced.size(), 7u);
    // Event 0 is the open and event 1 the first write, so event 2 is the torn one; the sync
    // follows the four writes as event 5.
    EXPECT_EQ(traced[2].count, 4096);
    EXPECT_EQ(traced[2].result, 100);
    EXPECT_STREQ(traced[5].call, "sync");
}

TEST_F(DeviceTest, OnlyAbsoluteFixedPathsOpen)
{
    // A relative path is refused with EINVAL before it matters whether the file exists; an
    // absolute one that is missing gives ENOENT.
    errno = 0;
    EXPECT_EQ(dev_open("dev/fla5", O_RDONLY), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(dev_open("/dev/missing", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
}

// A simulated device in a thread. It answers each request with the next step
// of its script: a reply; a reply, then closing; a reply sent twice, then
// waiting for the server to hang up; the first half of one, then waiting for
// the server to hang up or closing; nothing at all, waiting for the server to
// hang up; or closing at once. It reads `together` requests (fewer where the
// script ends sooner) before it answers the first of them. When a connection
// ends it takes the next one and goes on with the script, after the steps of
// the requests it had read; when the script ends it hangs up.
enum class Act { reply, reply_then_close, reply_twice, half_then_wait, half_then_close, silence, close };
// `act` defaults to a full reply, so a script can give an ordinary step as its result and error
// alone, such as {{-1, ENOTTY}}.
struct Step {
    dev_reply reply{};
    Act act = Act::reply;
};
struct Received {
    dev_request_header header;
    std::string payload;
};

class FakeDevice {
public:
    FakeDevice(const std::string &path, std::vector<Step> script, size_t together = 1)
        : script_(std::move(script)), together_(together)
    {
        unlink(path.c_str());
        listen_fd_ = test::listen_unix(path, 4);
        EXPECT_GE(listen_fd_, 0) << path;
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeDevice() { finish(); }
    // Stops taking connections and waits for the thread; then `received` is
    // complete. The socket file stays, with nobody listening behind it.
    void finish()
    {
        if (listen_fd_ >= 0)
            shutdown(listen_fd_, SHUT_RDWR);  // ends a waiting accept
        if (thread_.joinable())
            thread_.join();
        if (listen_fd_ >= 0)
            close(listen_fd_);
        listen_fd_ = -1;
    }
    std::vector<Received> received;
    std::atomic<int> accepted = 0;

private:
    static bool read_all(int fd, void *buf, size_t n)
    {
        for (char *p = static_cast<char *>(buf); n > 0;) {
            ssize_t got = read(fd, p, n);
            if (got <= 0)
                return false;
            p += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
    static void wait_for_hang_up(int fd)
    {
        char c;
        while (read(fd, &c, 1) > 0) {
        }
    }
    // Serves requests until the connection ends; false when the script has.
    bool serve_connection(int fd)
    {
        while (next_ < script_.size()) {
            const size_t end = next_ + std::min(together_, script_.size() - next_);
            for (size_t i = next_; i < end; ++i) {
                Received r{};
                if (!read_all(fd, &r.header, sizeof r.header))
                    return true;
                r.payload.resize(r.header.length);
                if (!read_all(fd, r.payload.data(), r.payload.size()))
                    return true;
                received.push_back(r);
            }
            while (next_ < end) {
                if (!answer(fd, script_[next_++])) {
                    next_ = end;
                    return true;
                }
            }
        }
        return false;
    }
    // Carries out a step; false when it ends the connection.
    static bool answer(int fd, const Step &step)
    {
        const bool whole =
            step.act == Act::reply || step.act == Act::reply_then_close || step.act == Act::reply_twice;
        const size_t length = whole ? sizeof step.reply : sizeof step.reply / 2;
        if (step.act != Act::silence && step.act != Act::close &&
            send(fd, &step.reply, length, MSG_NOSIGNAL) < 0)
            return false;
        if (step.act == Act::reply_twice && send(fd, &step.reply, length, MSG_NOSIGNAL) < 0)
            return false;
        if (step.act == Act::half_then_wait || step.act == Act::silence || step.act == Act::reply_twice)
            wait_for_hang_up(fd);
        return step.act == Act::reply;
    }
    void serve()
    {
        for (bool more = true; more;) {
            int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd < 0)
                return;
            ++accepted;
            more = serve_connection(fd);
            close(fd);
        }
    }
    std::vector<Step> script_;
    size_t together_;
    size_t next_ = 0;
    int listen_fd_ = -1;
    std::thread thread_;
};

TEST_F(DeviceTest, SocketDeviceTurnsEachCallIntoOneRequest)
{
    // Three steps for three calls. After the third the script is spent and the device hangs up,
    // which the later writes rely on.
    FakeDevice device(root.at("dev/glcd"), {{{0, 0}}, {{-1, ENOTTY}}, {{61440, 0}}});
    int fd = dev_open("/dev/glcd", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

    std::string settings(16, '\0');
    // Bytes 1 to 16 all differ, so a shifted or cut payload would show.
    for (size_t i = 0; i < settings.size(); ++i)
        settings[i] = static_cast<char>(i + 1);
    EXPECT_EQ(dev_ioctl(fd, 161, settings.data(), settings.size()), 0);
    errno = 0;
    EXPECT_EQ(dev_ioctl_int(fd, 12, 1), -1);
    EXPECT_EQ(errno, ENOTTY);
    std::string frame(61440, '\x2a');
    EXPECT_EQ(dev_write(fd, frame.data(), frame.size()), 61440);
    // The device hangs up: every later call fails with EIO, and no SIGPIPE.
    for (int i = 0; i < 2; ++i) {
        errno = 0;
        EXPECT_EQ(dev_write(fd, frame.data(), frame.size()), -1);
        EXPECT_EQ(errno, EIO);
    }
    dev_close(fd);
    device.finish();

    // Still three: neither of the two failed writes reached the device.
    ASSERT_EQ(device.received.size(), 3u);
    const Received &ioctl_ptr = device.received[0], &ioctl_int = device.received[1],
                   &write = device.received[2];
    EXPECT_EQ(ioctl_ptr.header.op, 1u);
    EXPECT_EQ(ioctl_ptr.header.request, 161u);
    EXPECT_EQ(ioctl_ptr.header.value, 0);
    EXPECT_EQ(ioctl_ptr.payload, settings);
    // An integer argument travels in the header's `value` with no payload, while the pointer form
    // above sends its bytes as payload.
    EXPECT_EQ(ioctl_int.header.op, 2u);
    EXPECT_EQ(ioctl_int.header.request, 12u);
    EXPECT_EQ(ioctl_int.header.value, 1);
    EXPECT_EQ(ioctl_int.header.length, 0u);
    EXPECT_EQ(write.header.op, 3u);
    EXPECT_EQ(write.header.request, 0u);
    EXPECT_EQ(write.header.value, 0);
    EXPECT_EQ(write.payload, frame);
}

// The search resumes one character on, so overlapping matches count: "aa" is found twice in "aaa".
int count_of(const std::string &text, const std::string &part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The frame's four calls as the display makes them, on 61,440 bytes of frame.
struct FrameCalls {
    std::string area = std::string(16, '\x01');
    int32_t start = 0;
    std::string frame = std::string(61440, '\x2a');
    dev_call calls[4] = {
        {DEV_CALL_IOCTL, 161, area.data(), area.size(), 0, 0, 0},
        {DEV_CALL_IOCTL, 8, &start, sizeof start, 0, 0, 0},
        {DEV_CALL_IOCTL_INT, 12, nullptr, 0, 1, 0, 0},
        {DEV_CALL_WRITE, 0, frame.data(), frame.size(), 0, 0, 0},
    };
    std::vector<std::pair<long long, int>> results() const
    {
        std::vector<std::pair<long long, int>> got;
        for (const dev_call &call : calls)
            got.emplace_back(call.result, call.error);
        return got;
    }
};

// The calls of dev_calls reach a simulated device as the same requests the
// calls one by one send, all of them before the first reply is read: a
// device that reads the four before it answers any serves them. Each call
// gets its own reply; a reply of -1 fails only its call, and the connection
// stays. The trace sees each call.
TEST_F(DeviceTest, CallsGoTogetherAndEachGetsItsReply)
{
    FakeDevice device(root.at("dev/glcd"), {{{0, 0}}, {{-1, ENOTTY}}, {{0, 0}}, {{61440, 0}}, {{0, 0}}}, 4);
    const int fd = dev_open("/dev/glcd", O_RDWR);
    ASSERT_GE(fd, 0);
    FrameCalls frame;
    dev_set_trace(keep_event);
    dev_calls(fd, frame.calls, 4);
    dev_set_trace(nullptr);
    EXPECT_EQ(frame.results(),
              (std::vector<std::pair<long long, int>>{{0, 0}, {-1, ENOTTY}, {0, 0}, {61440, 0}}));
    std::vector<std::pair<std::string, long long>> seen;
    for (const dev_trace_event &e : traced)
        seen.emplace_back(std::string(e.call) + " " + std::to_string(e.count), e.result);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, long long>>{
                        {"ioctl 161", 0}, {"ioctl 8", -1}, {"ioctl 12", 0}, {"write 61440", 61440}}));
    EXPECT_EQ(dev_ioctl_int(fd, 12, 1), 0);
    dev_close(fd);
    device.finish();

    EXPECT_EQ(device.accepted, 1);
    struct Sent {
        unsigned op, request;
        int value;
        std::string payload;
        bool operator==(const Sent &) const = default;
    };
    std::vector<Sent> sent;
    for (const Received &r : device.received)
        sent.push_back({r.header.op, r.header.request, r.header.value, r.payload});
    EXPECT_TRUE(sent == (std::vector<Sent>{{1, 161, 0, frame.area},
                                           {1, 8, 0, std::string(4, '\0')},
                                           {2, 12, 1, ""},
                                           {3, 0, 0, frame.frame},
                                           {2, 12, 1, ""}}));
}

// A fault of the connection at one of the calls sent together fails that
// call with EIO and drops the connection, with one line; the calls before it
// keep their replies, and those after it fail with EIO although the device
// has been sent them. After the back-off the next call is answered.
TEST_F(DeviceTest, FaultAmongCallsSentTogetherFailsThatCallAndTheOnesAfterIt)
{
    const struct {
        const char *name;
        size_t at;
        Step fault;
        const char *message;
    } cases[] = {
        {"no reply", 1, {{}, Act::silence}, "no reply within 500 ms"},
        {"half a reply, then nothing", 2, {{0, 0}, Act::half_then_wait}, "short reply"},
        {"half a reply, then the end", 1, {{0, 0}, Act::half_then_close}, "short reply"},
        {"closed instead of replying", 0, {{}, Act::close}, "the device closed the connection"},
        {"closed after two replies", 2, {{}, Act::close}, "the device closed the connection"},
        {"result below -1", 1, {{-2, 0}}, "malformed reply"},
        {"the write takes more than it was sent", 3, {{61441, 0}}, "malformed reply"},
    };
    const std::vector<std::pair<long long, int>> good = {{0, 0}, {0, 0}, {0, 0}, {61440, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Step> script;
        for (const auto &[result, error] : good)
            script.push_back({{static_cast<int>(result), error}});
        script[c.at] = c.fault;
        script.push_back({{0, 0}});
        FakeDevice device(root.at("dev/glcd"), script, 4);
        const int fd = dev_open("/dev/glcd", O_RDWR);
        ASSERT_GE(fd, 0);
        platform_test::StderrCapture log;
        FrameCalls frame;
        dev_calls(fd, frame.calls, 4);
        std::vector<std::pair<long long, int>> expected = good;
        std::fill(expected.begin() + static_cast<long>(c.at), expected.end(),
                  std::pair<long long, int>{-1, EIO});
        EXPECT_EQ(frame.results(), expected);

        app_advance(DEV_RETRY_FIRST_MS);
        EXPECT_EQ(dev_ioctl_int(fd, 12, 1), 0);
        const std::string text = log.text();
        EXPECT_EQ(count_of(text, "L2"), 1) << text;
        EXPECT_EQ(count_of(text, std::string("FAILED: /dev/glcd: ") + c.message +
                                     ": connection dropped, next try in 1000 ms\n"),
                  1)
            << text;
        dev_close(fd);
        device.finish();
        EXPECT_EQ(device.accepted, 2);
        EXPECT_EQ(device.received.size(), 5u) << "all four sent, then the call after the back-off";
    }
}

// Each fault of a reply fails the call with EIO and drops the connection once,
// with one line; until the back-off has passed the calls fail at once without
// reaching the device or the log; then the next call connects again onto the
// same descriptor and is answered.
TEST_F(DeviceTest, FaultyReplyDropsTheConnectionUntilTheNextTry)
{
    const struct {
        const char *name;
        Step fault;
        const char *message;
    } cases[] = {
        {"no reply", {{}, Act::silence}, "no reply within 500 ms"},
        {"half a reply, then nothing", {{8, 0}, Act::half_then_wait}, "short reply"},
        {"half a reply, then the end", {{8, 0}, Act::half_then_close}, "short reply"},
        {"closed instead of replying", {{}, Act::close}, "the device closed the connection"},
        {"result below -1", {{-2, 0}}, "malformed reply"},
        {"more taken than written", {{9, 0}}, "malformed reply"},
    };
    // Eight bytes long, so a result of 8 is a full write and 9 claims more than was sent.
    const char record[8] = {7, 0, 0, 0, 1, 0, 0, 0};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The faulty step comes first; the second step is the good answer for the new connection.
        FakeDevice device(root.at("dev/gpio"), {c.fault, {{8, 0}}});
        int fd = dev_open("/dev/gpio", O_RDWR);
        ASSERT_GE(fd, 0);
        platform_test::StderrCapture log;
        errno = 0;
        EXPECT_EQ(dev_write(fd, record, sizeof record), -1);
        EXPECT_EQ(errno, EIO);
        // One millisecond before the wait is over: the call must fail without a second connection.
        app_advance(DEV_RETRY_FIRST_MS - 1);
        errno = 0;
        EXPECT_EQ(dev_write(fd, record, sizeof record), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(device.accepted, 1);

        app_advance(1);
        EXPECT_EQ(dev_write(fd, record, sizeof record), 8);
        EXPECT_EQ(device.accepted, 2);
        // The close-on-exec flag has to hold for the new connection too, though it sits on the old
        // descriptor number.
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        const std::string text = log.text();
        EXPECT_EQ(count_of(text, "L2"), 1) << text;
        EXPECT_EQ(count_of(text, std::string("FAILED: /dev/gpio: ") + c.message +
                                     ": connection dropped, next try in 1000 ms\n"),
                  1)
            << text;
        EXPECT_EQ(count_of(text, "L4 link_ready (device:"), 1) << text;
        EXPECT_EQ(count_of(text, "/dev/gpio: connected again\n"), 1) << text;
        dev_close(fd);
        device.finish();
        // The request that met the fault and the one that was answered; the call during the wait
        // sent nothing.
        EXPECT_EQ(device.received.size(), 2u);
    }
}

// While the device stays away the tries come after 1, 2, 4 and then every 8
// seconds, each failing silently; once it is back the next try is answered.
TEST_F(DeviceTest, DeviceThatStaysAwayIsTriedAfterADoublingWait)
{
    const std::string path = root.at("dev/glcd");
    auto device = std::make_unique<FakeDevice>(path, std::vector<Step>{{{}, Act::close}});
    int fd = dev_open("/dev/glcd", O_RDWR);
    ASSERT_GE(fd, 0);
    platform_test::StderrCapture log;
    EXPECT_EQ(dev_ioctl_int(fd, 12, 1), -1);
    device->finish();  // the socket file stays: connecting is refused

    long long now = 0;
    // Times since the drop, each wait twice the one before: 1000, + 2000 = 3000, + 4000 = 7000, +
    // 8000 = 15000. The wait then stays at 8 s, so the next try is due at 23000.
    for (long long next_try : {1000, 3000, 7000, 15000}) {
        app_advance(next_try - now);
        now = next_try;
        errno = 0;
        EXPECT_EQ(dev_ioctl_int(fd, 12, 1), -1) << "at " << now;
        EXPECT_EQ(errno, EIO);
    }
    device = std::make_unique<FakeDevice>(path, std::vector<Step>{{{0, 0}}});
    // 23000 - 1 - 15000 = 7999 ms. The device listens again by now, but no connection may come
    // before the wait is over.
    app_advance(23000 - 1 - now);
    EXPECT_EQ(dev_ioctl_int(fd, 12, 1), -1) << "8 s after the last try, not sooner";
    EXPECT_EQ(device->accepted, 0);
    app_advance(1);
    EXPECT_EQ(dev_ioctl_int(fd, 12, 1), 0);
    EXPECT_EQ(device->accepted, 1);
    const std::string text = log.text();
    // The four failed tries and the early call in between must have logged nothing.
    EXPECT_EQ(count_of(text, "\n"), 2) << "one line for the drop, one for the new connection:\n" << text;
    dev_close(fd);
}

// Only what carries writes to another process is a channel: a FIFO and a
// socket, which the device layer reaches as a simulated device.
TEST_F(DeviceTest, ChannelIsAFifoOrASocket)
{
    ASSERT_EQ(mkfifo(root.at("tmp/fifo").c_str(), 0600), 0);
    const int reader = open(root.at("tmp/fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    FakeDevice device(root.at("tmp/socket"), {});
    root.write_file("tmp/file", "bytes");
    std::filesystem::create_symlink("/dev/null", root.at("tmp/node"));
    const struct {
        const char *path;
        bool channel;
    } cases[] = {{"/tmp/fifo", true}, {"/tmp/socket", true}, {"/tmp/file", false}, {"/tmp/node", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const int fd = dev_open(c.path, O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(dev_is_channel(fd), c.channel);
        dev_close(fd);
    }
    close(reader);
}

int reconnected_fd = -1;
int reconnected_result = -2;
void note_reconnect(int fd)
{
    reconnected_fd = fd;
    reconnected_result = dev_ioctl_int(fd, 12, 1);
}

// A device connection that turns readable while nothing is asked of it (the
// device closed it, or sent bytes unasked) is dropped when the loop sees it,
// not at the next call, and is not watched again: the loop has nothing more
// to do. Once the wait has passed the retry timer connects again, with no
// call waiting, and tells the owner, who may then call the device.
TEST_F(DeviceTest, DeviceThatSpeaksUpBetweenCallsIsDroppedAndConnectedAgainByTheTimer)
{
    const struct {
        const char *name;
        Act act;
        const char *message;
    } cases[] = {
        {"closed after a reply", Act::reply_then_close, "the device closed the connection"},
        {"a reply sent twice", Act::reply_twice, "bytes sent without a request"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeDevice device(root.at("dev/glcd"), {{{0, 0}, c.act}, {{0, 0}}});
        int fd = dev_open("/dev/glcd", O_RDWR);
        ASSERT_GE(fd, 0);
        dev_on_reconnect(fd, note_reconnect);
        platform_test::StderrCapture log;
        reconnected_fd = -1;
        EXPECT_EQ(dev_ioctl_int(fd, 12, 1), 0);
        ASSERT_TRUE(test::wait_until([] { return app_run_once(10) > 0; }));
        EXPECT_EQ(app_run_once(0), 0) << "the dropped connection is not watched";

        const long long dropped_at = app_now_ms();
        app_advance(DEV_RETRY_FIRST_MS - 1);
        EXPECT_EQ(device.accepted, 1);
        EXPECT_EQ(reconnected_fd, -1);
        app_advance(1);
        EXPECT_EQ(app_now_ms(), dropped_at + DEV_RETRY_FIRST_MS);
        EXPECT_EQ(device.accepted, 2);
        EXPECT_EQ(reconnected_fd, fd);
        EXPECT_EQ(reconnected_result, 0) << "answered on the new connection";
        const std::string text = log.text();
        EXPECT_EQ(count_of(text, "\n"), 2) << text;
        EXPECT_EQ(count_of(text, std::string("FAILED: /dev/glcd: ") + c.message +
                                     ": connection dropped, next try in 1000 ms\n"),
                  1)
            << text;
        EXPECT_EQ(count_of(text, "/dev/glcd: connected again\n"), 1) << text;
        dev_close(fd);
        device.finish();
        EXPECT_EQ(device.received.size(), 2u);
    }
}

TEST_F(DeviceTest, SocketWithNoDeviceBehindItDoesNotOpen)
{
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address;
    ASSERT_TRUE(uiclient::unix_address(root.at("dev/glcd"), address));
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // Closing a bound socket leaves its file in place, so connecting finds a socket that nobody
    // serves.
    close(stale);
    EXPECT_EQ(dev_open("/dev/glcd", O_RDWR), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

}  // namespace
