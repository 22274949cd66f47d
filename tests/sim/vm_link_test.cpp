// SPDX-License-Identifier: GPL-2.0-only
// The harness's link to the device emulator in the terminal image: the
// answers to each request, and the harness's end against the emulator's over
// a socket (a frame whole, an error's text, an answer left over from an
// earlier harness passed over).
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "emu/vm_link.h"
#include "support/harness.h"
#include "uiclient_wire.h"

namespace {

struct VmLink : ::testing::Test {
    emu::Drivers drivers;
    std::vector<uint8_t> keys;
    emu::LinkDevices devices{
        drivers,
        [this](const std::vector<uint8_t> &codes) { keys.insert(keys.end(), codes.begin(), codes.end()); },
        [this] { return keys.size(); }};

    void serve(emu::DeviceRequest request)
    {
        std::vector<emu::Event> events;
        drivers.serve(std::move(request), events);
    }
    // The start-up of a server as the emulator records it: a request of
    // each form, a frame and the backlight.
    void serve_startup()
    {
        serve({"glcd", DEV_OP_IOCTL_PTR, 2, 0, {1, 0, 0, 0}});
        serve({"glcd", DEV_OP_IOCTL_PTR, 14, 0, {171, 0, 0, 0, 74, 0, 0, 0, 203, 0, 0, 0}});
        serve({"glcd", DEV_OP_IOCTL_INT, 12, 1, {}});
        serve({"glcd", DEV_OP_WRITE, 0, 0, std::vector<uint8_t>(emu::kFrameBytes, 0x2a)});
        serve({"gpio", DEV_OP_IOCTL_PTR, 1, 0, {7, 0, 0, 0, 1, 0, 0, 0}});
    }
};

TEST_F(VmLink, EachRequestIsAnsweredWithItsIdAndLength)
{
    serve_startup();
    const struct {
        const char *request;
        const char *answer;
    } cases[] = {
        {"1 panel", "1 ok 31\non=1 levels=171,74,203 frames=1"},
        {"2 backlight", "2 ok 18\nstate=1 requests=1"},
        {"3 requests 2", "3 ok 65\n2 glcd 2 12 1 \n3 glcd 3 0 0 +61440\n4 gpio 1 1 0 0700000001000000\n"},
        {"4 requests 9", "4 ok 0\n"},
        {"5 key 53 52 8f", "5 ok 0\n"},
        {"6 keys", "6 ok 1\n3"},
        {"7 key 5", "7 error 46\nkey takes scan codes of two hexadecimal digits"},
        {"8 key zz", "8 error 46\nkey takes scan codes of two hexadecimal digits"},
        {"9 requests", "9 error 30\nrequests takes the first index"},
        {"10 reboot", "10 error 22\nunknown command reboot"},
        {"11", "11 error 10\nno command"},
        {"", "- error 10\nno command"},
        {"12 clear", "12 ok 0\n"},
        {"13 requests 0", "13 ok 0\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(emu::link_answer(c.request, devices), c.answer) << c.request;
    EXPECT_EQ(keys, (std::vector<uint8_t>{0x53, 0x52, 0x8f}));
}

// The emulator's end served on a socket, as on the virtio port.
struct VmLinkServed : VmLink {
    test::TempDir dir;
    std::string path = dir.path + "/link.sock";
    int listener = test::listen_unix(path, 1);
    std::thread server;

    // Serves one connection; before the answers, stale is written as an
    // answer left over from an earlier harness.
    void serve_one(std::string stale = {})
    {
        server = std::thread([this, stale] {
            const int fd = accept(listener, nullptr, nullptr);
            if (fd < 0)
                return;
            if (!stale.empty()) {
                EXPECT_EQ(write(fd, stale.data(), stale.size()), static_cast<ssize_t>(stale.size()));
            }
            emu::link_serve(fd, devices);
            close(fd);
        });
    }
    ~VmLinkServed() override
    {
        shutdown(listener, SHUT_RDWR);
        if (server.joinable())
            server.join();
        close(listener);
    }
};

TEST_F(VmLinkServed, TheHarnessGetsTheWholeFrameAndTheErrorsText)
{
    serve_startup();
    serve_one();
    {
        emu::LinkClient link(uiclient::connect_unix(path), 5000);
        const std::string frame = link.ask("frame");
        ASSERT_EQ(frame.size(), static_cast<size_t>(emu::kFrameBytes));
        EXPECT_EQ(frame, std::string(emu::kFrameBytes, '\x2a'));
        try {
            link.ask("reboot");
            ADD_FAILURE() << "an error answer is no answer";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "the emulator: unknown command reboot");
        }
        EXPECT_EQ(link.ask("panel"), "on=1 levels=171,74,203 frames=1");
    }
    server.join();
}

TEST_F(VmLinkServed, AnAnswerLeftOverFromAnEarlierHarnessIsPassedOver)
{
    serve_startup();
    serve_one(emu::link_answer("1 backlight", devices) + emu::link_answer("2 frame", devices));
    {
        emu::LinkClient link(uiclient::connect_unix(path), 5000);
        EXPECT_EQ(link.ask("keys"), "0");
        EXPECT_EQ(link.ask("backlight"), "state=1 requests=1");
    }
    server.join();
}

}  // namespace
