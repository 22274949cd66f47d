// SPDX-License-Identifier: GPL-2.0-only
// The display and GPIO drivers as the emulator serves them: raw requests of
// the device protocol, their replies, the recording, the panel and backlight
// state, fault injection and the events.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/device_protocol.h"
#include "support/harness.h"
#include "uiclient_wire.h"

namespace {

// Each test starts an emu::Terminal, connects RawDevice clients to its device sockets and compares
// the replies with what the terminal recorded and now shows. ints_bytes makes the payload,
// RawDevice::encode puts the header before it, and call sends the result and blocks for the reply.
// State is read straight after a reply, so the tests rely on the emulator recording and applying a
// request before answering it. Where no whole reply can come, a test waits on the recorded
// requests or on the end of the connection instead.
std::vector<uint8_t> ints_bytes(std::initializer_list<int32_t> values)
{
    std::vector<uint8_t> bytes;
    // Lowest byte first, whatever the host's order: 171 becomes AB 00 00 00, and -1 becomes four
    // FF bytes. The cast to unsigned keeps the shift free of sign extension.
    for (int32_t v : values)
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
    return bytes;
}

// A driver client speaking the device protocol by hand.
class RawDevice {
public:
    explicit RawDevice(const std::string &path)
    {
        // A failed connect is reported here but does not stop the test; the sends that follow then
        // fail on the descriptor -1.
        fd_ = uiclient::connect_unix(path);
        EXPECT_GE(fd_, 0) << path;
    }
    ~RawDevice() { close(fd_); }

    void send_bytes(const std::vector<uint8_t> &bytes)
    {
        // The whole buffer has to go in one write; a short count is a failure and is not retried.
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Static and apart from sending, so that a test can cut a request up or join two before
    // anything is written. The size field is taken from the payload, so a request with a false
    // size has to be built by hand.
    static std::vector<uint8_t> encode(uint32_t op, uint32_t request, int32_t value,
                                       const std::vector<uint8_t> &payload)
    {
        dev_request_header header{op, request, value, static_cast<unsigned>(payload.size())};
        std::vector<uint8_t> bytes(sizeof header);
        std::memcpy(bytes.data(), &header, sizeof header);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return bytes;
    }
    dev_reply reply()
    {
        dev_reply r{0, 0};
        // MSG_WAITALL blocks until the whole reply is there. If the connection ends first, the
        // count is short and the check fails. Calling this with no request outstanding would hang
        // the test.
        EXPECT_EQ(recv(fd_, &r, sizeof r, MSG_WAITALL), static_cast<ssize_t>(sizeof r));
        return r;
    }
    // What has arrived and is not read yet, without waiting.
    size_t waiting()
    {
        char bytes[64];
        // The bytes are consumed, not peeked at. Nothing waiting (-1) and a closed connection (0)
        // both count as 0.
        const ssize_t n = recv(fd_, bytes, sizeof bytes, MSG_DONTWAIT);
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
    // True when the emulator has closed the connection.
    bool ended()
    {
        char byte;
        // Blocks until something happens. Only an orderly close gives 0; a stray reply byte gives
        // 1 and an error -1, and both mean false.
        return recv(fd_, &byte, 1, 0) == 0;
    }
    // One request is outstanding at a time, so the next reply on the connection belongs to it.
    dev_reply call(uint32_t op, uint32_t request, int32_t value, const std::vector<uint8_t> &payload = {})
    {
        send_bytes(encode(op, request, value, payload));
        return reply();
    }

private:
    int fd_ = -1;
};

// One request and the reply it must get. result and error follow a system call: 0 or the number of
// bytes written on success, -1 with an errno on failure.
struct Case {
    const char *name;
    const char *device;
    uint32_t op;
    uint32_t request;
    int32_t value;
    std::vector<uint8_t> payload;
    int result;
    int error;
};

TEST(DeviceProtocol, RequestsAreAnsweredAsTheDriversWould)
{
    emu::Terminal term;
    // The order counts, because state builds up over the rows and the recording is compared by
    // index. Refused rows come after accepted ones on purpose: "levels too short" must leave 171
    // 74 203 in place, and the 100 bytes of 0x3F from "short write" must not overwrite the frame
    // of 0x15.
    const std::vector<Case> cases = {
        {"window", "glcd", DEV_OP_IOCTL_PTR, 161, 0, ints_bytes({0, 159, 0, 127}), 0, 0},
        {"request 8", "glcd", DEV_OP_IOCTL_PTR, 8, 0, ints_bytes({0}), 0, 0},
        {"request 12", "glcd", DEV_OP_IOCTL_INT, 12, 1, {}, 0, 0},
        {"levels", "glcd", DEV_OP_IOCTL_PTR, 14, 0, ints_bytes({171, 74, 203}), 0, 0},
        {"power", "glcd", DEV_OP_IOCTL_PTR, 2, 0, ints_bytes({1}), 0, 0},
        {"frame", "glcd", DEV_OP_WRITE, 0, 0, std::vector<uint8_t>(emu::kFrameBytes, 0x15), emu::kFrameBytes,
         0},
        {"short write", "glcd", DEV_OP_WRITE, 0, 0, std::vector<uint8_t>(100, 0x3F), 100, 0},
        {"unknown request", "glcd", DEV_OP_IOCTL_PTR, 99, 0, ints_bytes({0}), -1, ENOTTY},
        {"levels too short", "glcd", DEV_OP_IOCTL_PTR, 14, 0, ints_bytes({1}), -1, EFAULT},
        {"pointer request as integer", "glcd", DEV_OP_IOCTL_INT, 2, 0, {}, -1, EFAULT},
        {"unknown op", "glcd", 7, 0, 0, {}, -1, EINVAL},
        {"backlight", "gpio", DEV_OP_IOCTL_PTR, 1, 0, {7, 0, 0, 0, 1, 0, 0, 0}, 0, 0},
        {"other line", "gpio", DEV_OP_IOCTL_PTR, 1, 0, {3, 0, 0, 0, 0, 0, 0, 0}, 0, 0},
        {"gpio write", "gpio", DEV_OP_WRITE, 0, 0, {1}, -1, EINVAL},
    };
    // Both connections stay open for the whole table. Since each call waits for its reply, the
    // recording interleaves the two devices in table order.
    RawDevice glcd(term.path("dev/glcd")), gpio(term.path("dev/gpio"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RawDevice &dev = std::string(c.device) == "glcd" ? glcd : gpio;
        dev_reply r = dev.call(c.op, c.request, c.value, c.payload);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.error, c.error);
    }

    // Refused requests are recorded as well, even the unknown op, so there is one entry for each
    // row.
    std::vector<emu::DeviceRequest> recorded = term.requests();
    ASSERT_EQ(recorded.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(recorded[i].device, cases[i].device);
        EXPECT_EQ(recorded[i].op, cases[i].op);
        EXPECT_EQ(recorded[i].request, cases[i].request);
        EXPECT_EQ(recorded[i].value, cases[i].value);
        EXPECT_EQ(recorded[i].payload, cases[i].payload);
    }
    EXPECT_EQ(term.requests("gpio").size(), 3u);
    // Index 3 counts glcd requests only: window, 8, 12, then levels. ints() turns the payload back
    // into the numbers given to ints_bytes.
    EXPECT_EQ(term.requests("glcd")[3].ints(), (std::vector<int32_t>{171, 74, 203}));

    emu::PanelState panel = term.panel();
    EXPECT_TRUE(panel.on);
    EXPECT_EQ(panel.levels, (std::array<int32_t, 3>{171, 74, 203}));
    EXPECT_EQ(panel.frames, 1u) << "a write of another size is not a frame";
    EXPECT_EQ(panel.frame[0], 0x15);
    EXPECT_EQ(panel.frame[emu::kFrameBytes - 1], 0x15);
    emu::BacklightState backlight = term.backlight();
    // The payload is two integers, the line and its state: {7, 1} lights the backlight. The later
    // {3, 0} would have made this 0 if the line were ignored.
    EXPECT_EQ(backlight.state, 1);
    EXPECT_EQ(backlight.requests, 1u) << "only line 7 is the backlight";

    term.clear_requests();
    EXPECT_TRUE(term.requests().empty());
}

TEST(DeviceProtocol, SwitchedOffPanelComesBackWithTheBrightLevelsAndAFrame)
{
    emu::Terminal term;
    RawDevice glcd(term.path("dev/glcd"));
    const std::vector<uint8_t> frame(emu::kFrameBytes, 0);
    glcd.call(DEV_OP_WRITE, 0, 0, frame);
    EXPECT_FALSE(term.panel().on) << "a frame alone does not switch a new panel on";

    // The last power request in this test is the 0 below, so whatever lights the panel at the end
    // is not request 2.
    glcd.call(DEV_OP_IOCTL_PTR, 2, 0, ints_bytes({1}));
    glcd.call(DEV_OP_IOCTL_PTR, 14, 0, ints_bytes({17, 17, 17}));
    glcd.call(DEV_OP_IOCTL_PTR, 2, 0, ints_bytes({0}));
    glcd.call(DEV_OP_WRITE, 0, 0, frame);
    EXPECT_FALSE(term.panel().on) << "dim levels and a frame leave it off";

    // Both steps are needed, in this order: bright levels alone leave the panel off, and the next
    // frame brings it back.
    glcd.call(DEV_OP_IOCTL_PTR, 14, 0, ints_bytes({171, 74, 203}));
    EXPECT_FALSE(term.panel().on);
    glcd.call(DEV_OP_WRITE, 0, 0, frame);
    EXPECT_TRUE(term.panel().on);
}

TEST(DeviceProtocol, RequestsArrivingInPiecesOrTogetherAreEachAnswered)
{
    emu::Terminal term;
    RawDevice glcd(term.path("dev/glcd"));
    std::vector<uint8_t> frame(emu::kFrameBytes, 0x2A);
    std::vector<uint8_t> bytes = RawDevice::encode(DEV_OP_WRITE, 0, 0, frame);
    // The header split in two, the payload in odd pieces.
    for (size_t at = 0; at < bytes.size();) {
        // The cuts fall at bytes 7, 10006, 20005 and so on; min keeps the last piece inside the
        // buffer.
        size_t piece = at == 0 ? 7 : std::min<size_t>(9999, bytes.size() - at);
        glcd.send_bytes(
            {bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + piece)});
        at += piece;
    }
    // One reply for all the pieces. A piece taken for a request of its own would give another
    // result here.
    EXPECT_EQ(glcd.reply().result, emu::kFrameBytes);

    std::vector<uint8_t> two = RawDevice::encode(DEV_OP_IOCTL_PTR, 2, 0, ints_bytes({0}));
    std::vector<uint8_t> levels = RawDevice::encode(DEV_OP_IOCTL_PTR, 14, 0, ints_bytes({17, 17, 17}));
    // Both requests leave in one write, so the emulator has to keep the bytes behind the first
    // one. If it dropped them, the second reply() would never return.
    two.insert(two.end(), levels.begin(), levels.end());
    glcd.send_bytes(two);
    EXPECT_EQ(glcd.reply().result, 0);
    EXPECT_EQ(glcd.reply().result, 0);

    emu::PanelState panel = term.panel();
    EXPECT_EQ(panel.frames, 1u);
    // This byte travels in the third piece, so it shows that the later pieces were joined to the
    // payload.
    EXPECT_EQ(panel.frame[12345], 0x2A);
    EXPECT_FALSE(panel.on);
    EXPECT_EQ(panel.levels, (std::array<int32_t, 3>{17, 17, 17}));
}

TEST(DeviceProtocol, InjectedFaultsFailWithTheirErrnoUntilRemoved)
{
    emu::Terminal term;
    RawDevice glcd(term.path("dev/glcd")), gpio(term.path("dev/gpio"));
    // A fault is keyed by device, op and request number, and stays until it is set again with
    // errno 0.
    term.fail("glcd", DEV_OP_IOCTL_INT, 12, EIO);
    term.fail("glcd", DEV_OP_WRITE, 123, ENOSPC);  // the request number does not matter for writes
    term.fail("gpio", DEV_OP_IOCTL_PTR, 1, EBUSY);

    // Twice, to show that a fault is not used up by the first request it hits.
    for (int round = 0; round < 2; ++round) {
        dev_reply r = glcd.call(DEV_OP_IOCTL_INT, 12, 1);
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.error, EIO);
    }
    dev_reply other = glcd.call(DEV_OP_IOCTL_PTR, 8, 0, ints_bytes({0}));
    EXPECT_EQ(other.result, 0) << "other requests are not affected";
    dev_reply write = glcd.call(DEV_OP_WRITE, 0, 0, std::vector<uint8_t>(emu::kFrameBytes, 1));
    EXPECT_EQ(write.result, -1);
    EXPECT_EQ(write.error, ENOSPC);
    dev_reply line = gpio.call(DEV_OP_IOCTL_PTR, 1, 0, {7, 0, 0, 0, 1, 0, 0, 0});
    EXPECT_EQ(line.error, EBUSY);
    EXPECT_EQ(term.panel().frames, 0u) << "a failed write is no frame";
    EXPECT_EQ(term.backlight().state, -1) << "a failed request changes no state";
    // Two of request 12, one of request 8, one frame and one gpio request.
    EXPECT_EQ(term.requests().size(), 5u) << "failed requests are recorded too";

    term.fail("glcd", DEV_OP_IOCTL_INT, 12, 0);
    // Set under 123 and removed under 0, which works because writes ignore the number.
    term.fail("glcd", DEV_OP_WRITE, 0, 0);
    EXPECT_EQ(glcd.call(DEV_OP_IOCTL_INT, 12, 1).result, 0);
    EXPECT_EQ(glcd.call(DEV_OP_WRITE, 0, 0, std::vector<uint8_t>(emu::kFrameBytes, 1)).result,
              emu::kFrameBytes);
    EXPECT_EQ(term.panel().frames, 1u);
}

// A driver that replies short sends half of one reply and nothing more on
// that connection: a request sent behind the one it half answers is taken,
// but neither carried out nor answered, so its reply cannot make the half one
// look whole.
TEST(DeviceProtocol, ShortReplyIsHalfOfOneReplyThenNothing)
{
    emu::Terminal term;
    RawDevice glcd(term.path("dev/glcd"));
    term.set_mode("glcd", emu::DeviceMode::short_reply);
    std::vector<uint8_t> bytes = RawDevice::encode(DEV_OP_IOCTL_PTR, 2, 0, ints_bytes({1}));
    const std::vector<uint8_t> frame =
        RawDevice::encode(DEV_OP_WRITE, 0, 0, std::vector<uint8_t>(emu::kFrameBytes, 0x15));
    // The frame is already queued behind the power request when that one gets its half reply.
    bytes.insert(bytes.end(), frame.begin(), frame.end());
    glcd.send_bytes(bytes);
    // reply() would block for the missing half, so the recording tells when both requests have
    // been taken. Without both, the checks below would prove nothing.
    ASSERT_TRUE(test::wait_until([&] { return term.requests().size() == 2; }));
    EXPECT_EQ(glcd.waiting(), sizeof(dev_reply) / 2);
    EXPECT_TRUE(term.panel().on) << "the first request was carried out";
    EXPECT_EQ(term.panel().frames, 0u) << "the second was not";
}

TEST(DeviceProtocol, EventsTellWhatTheDevicesWereSent)
{
    emu::Terminal term;
    std::mutex mutex;
    std::vector<std::pair<emu::Event::Kind, std::string>> events;
    term.on_event([&](const emu::Event &e) {
        // The callback may run on a thread of the emulator, so the list is locked here and again
        // for the comparison.
        std::lock_guard lock(mutex);
        events.emplace_back(e.kind, e.text);
    });
    RawDevice glcd(term.path("dev/glcd")), gpio(term.path("dev/gpio"));
    glcd.call(DEV_OP_IOCTL_PTR, 2, 0, ints_bytes({1}));
    glcd.call(DEV_OP_IOCTL_PTR, 14, 0, ints_bytes({171, 74, 203}));
    glcd.call(DEV_OP_WRITE, 0, 0, std::vector<uint8_t>(emu::kFrameBytes, 0));
    gpio.call(DEV_OP_IOCTL_PTR, 1, 0, {7, 0, 0, 0, 0, 0, 0, 0});
    glcd.call(DEV_OP_IOCTL_PTR, 8, 0, ints_bytes({0}));  // no event
    std::lock_guard lock(mutex);
    // Five calls but four events: request 8 is answered without one. The events must come in the
    // order of the calls.
    EXPECT_EQ(events, (std::vector<std::pair<emu::Event::Kind, std::string>>{
                          {emu::Event::Power, "on"},
                          {emu::Event::Levels, "171 74 203"},
                          {emu::Event::Frame, "1"},
                          {emu::Event::Backlight, "0"},
                      }));
}

TEST(DeviceProtocol, OversizedRequestEndsTheConnection)
{
    emu::Terminal term;
    RawDevice glcd(term.path("dev/glcd"));
    // The header announces 2147483647 payload bytes and none follow, so it must be refused on the
    // header alone. An emulator waiting for the payload would leave ended() blocked.
    dev_request_header header{DEV_OP_WRITE, 0, 0, 0x7FFFFFFF};
    std::vector<uint8_t> bytes(sizeof header);
    std::memcpy(bytes.data(), &header, sizeof header);
    glcd.send_bytes(bytes);
    EXPECT_TRUE(glcd.ended());
    RawDevice probe(term.path("dev/glcd"));
    EXPECT_EQ(probe.call(DEV_OP_IOCTL_PTR, 8, 0, ints_bytes({0})).result, 0) << "the emulator still serves";
    // Only the probe's request counts; the refused one is not recorded.
    EXPECT_EQ(term.requests().size(), 1u);
}

}  // namespace
