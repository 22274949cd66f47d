// SPDX-License-Identifier: GPL-2.0-only
// The frame transfer to the emulated display driver, and pages composed
// under the title bar of a started server.
#include <fcntl.h>

#include <cerrno>
#include <vector>

#include <gmock/gmock.h>

#include "display/vk_window.h"
#include "display_test.h"
#include "platform/device.h"
#include "platform/device_protocol.h"
#include "support/harness.h"

using namespace display_test;

namespace {

// The framework on an emulated terminal, without the rest of the server.
class DisplayDevice : public test::ServerFixture {
protected:
    void SetUp() override
    {
        // The flag has to be set before the base set-up runs; set afterwards it would come too
        // late for this test.
        start_server = false;
        ServerFixture::SetUp();
    }
    void TearDown() override
    {
        // oled_fd is shared with the display code, so it is closed while the fixture is still up
        // and put back to -1, leaving no stale descriptor for the next test.
        dev_close(oled_fd);
        oled_fd = -1;
        ServerFixture::TearDown();
    }
};

class FrameTransfer : public DisplayDevice {
protected:
    void SetUp() override
    {
        DisplayDevice::SetUp();
        oled_fd = dev_open("/dev/glcd", O_RDWR);
        ASSERT_GE(oled_fd, 0);
    }
};

// The defaulted comparison goes member by member, so whole request lists can be compared with
// EXPECT_EQ, in order.
struct request_summary {
    uint32_t op, request;
    int32_t value;
    std::vector<int32_t> ints;
    bool operator==(const request_summary &) const = default;
};
std::ostream &operator<<(std::ostream &os, const request_summary &r)
{
    os << "{op " << r.op << ", request " << r.request << ", value " << r.value << ", [";
    for (int32_t v : r.ints)
        os << v << " ";
    return os << "]}";
}

std::vector<request_summary> summary(const std::vector<emu::DeviceRequest> &requests)
{
    std::vector<request_summary> out;
    // A write's payload is a whole frame, so its ints stay empty here and the bytes are compared
    // separately.
    for (const emu::DeviceRequest &r : requests)
        out.push_back({r.op, r.request, r.value, r.op == DEV_OP_WRITE ? std::vector<int32_t>{} : r.ints()});
    return out;
}

// One sync_fb in order: the two settings, the request with value 1, then the frame. The 161 ranges
// are the other way round from those set_oled_default sends.
const std::vector<request_summary> frame_requests = {
    {DEV_OP_IOCTL_PTR, 161, 0, {0, 159, 0, 127}},
    {DEV_OP_IOCTL_PTR, 8, 0, {0}},
    {DEV_OP_IOCTL_INT, 12, 1, {}},
    {DEV_OP_WRITE, 0, 0, {}},
};

}  // namespace

TEST_F(FrameTransfer, DefaultsThenWholeFrame)
{
    set_oled_default(oled_fd);
    EXPECT_EQ(summary(term().requests("glcd")),
              (std::vector<request_summary>{{DEV_OP_IOCTL_PTR, 161, 0, {0, 127, 0, 159}},
                                            {DEV_OP_IOCTL_PTR, 8, 0, {0}}}));
    // Without this the two default requests would stand ahead of the frame's four.
    term().clear_requests();

    // 61 is prime, so the pattern does not line up with rows of 160: byte 0 holds 0 and byte 160
    // holds 38, which makes shifted data show.
    for (int k = 0; k < FRAME_BYTES; ++k)
        shadow_fb[k] = static_cast<unsigned char>(k % 61);
    sync_fb();
    const auto requests = term().requests("glcd");
    EXPECT_EQ(summary(requests), frame_requests);
    // Fatal, unlike the check above, because requests[3] is read next.
    ASSERT_EQ(requests.size(), 4u);
    // Given both ends of both ranges, std::equal also fails on a payload of another length.
    EXPECT_TRUE(std::equal(shadow_fb, shadow_fb + FRAME_BYTES, requests[3].payload.begin(),
                           requests[3].payload.end()));
    EXPECT_TRUE(std::equal(shadow_fb, shadow_fb + FRAME_BYTES, term().panel().frame.begin()));
    EXPECT_EQ(output().err(), "");
}

TEST_F(FrameTransfer, FailuresAreReportedAndTheStepsGoOn)
{
    // A failing request 161 is expected to leave no message; the other three each report one.
    const struct {
        uint32_t op, request;
        const char *message;
    } cases[] = {
        {DEV_OP_IOCTL_PTR, 161, ""},
        {DEV_OP_IOCTL_PTR, 8, "ioctl Input/output error\n"},
        {DEV_OP_IOCTL_INT, 12, "ioctl Input/output error\n"},
        {DEV_OP_WRITE, 0, "write oled failed: Input/output error\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        // A fresh capture for each case, so err() holds that case's message alone.
        test::OutputCapture capture;
        term().clear_requests();
        term().fail("glcd", c.op, c.request, EIO);
        sync_fb();
        // Error 0 takes the fault away again, so the next case fails at its own request only.
        term().fail("glcd", c.op, c.request, 0);
        // The failed request is still recorded and the later ones still follow it.
        EXPECT_EQ(summary(term().requests("glcd")), frame_requests);
        EXPECT_EQ(capture.err(), c.message);
    }
}

TEST_F(FrameTransfer, MenuTracesAndSendsTheFrame)
{
    show_menu("One\nTwo", nullptr);
    EXPECT_EQ(summary(term().requests("glcd")), frame_requests);
    // MatchesRegex has to match the whole text, so this one trace line is all that may be written;
    // the digits are left open.
    EXPECT_THAT(output().err(), ::testing::MatchesRegex("window:show_menu:[0-9]+: sync fb\n"));
}

// The display as start-up leaves it: the fixed windows, the start-up picture.
class PageOnScreen : public DisplayDevice {
protected:
    void SetUp() override
    {
        DisplayDevice::SetUp();
        vk_windows_init();
        ASSERT_NE(root, nullptr);
        ASSERT_NE(title_window, nullptr);
    }
    // y counts up from the bottom while the pixels start at the top row: y 127 is row 0, and y 85
    // is row 42.
    rgb picture(int x, int y) const { return fb_colour(root->pixels[(127 - y) * SCREEN_WIDTH + x]); }
    // Rows count down from the window's own top, so y equal to top reads row 0 of its picture.
    rgb title_picture(int x, int y) const
    {
        return fb_colour(title_window->pixels[(title_window->top - y) * SCREEN_WIDTH + x]);
    }
};

// The display area of rows 15..109 under the title bar, over a 15-row band:
// margin (95 - 22) / 3 = 24 puts twelve large cells on rows 64..85 from column 8.
TEST_F(PageOnScreen, DisplayAreaBetweenBandAndTitle)
{
    // Any pixel the page leaves undrawn keeps this colour, and bounds_of then finds it.
    fb_fill(SENTINEL);
    show_string("disp\n<M\xDB\xDB\xDB\xDB\xDB\xDB\xDB\xDB\xDB\xDB\xDB\xDB\n\nnotify\n<M \n", nullptr, 0,
                kExtension);
    EXPECT_EQ(notify_height, 15);
    EXPECT_EQ(bounds_of(SENTINEL), box{}) << "every row is drawn";
    for (int y = 0; y < 15; ++y)
        for (int x = 0; x < SCREEN_WIDTH; ++x)
            ASSERT_EQ(fb_at(x, y), BLACK) << x << "," << y;
    for (int y = 15; y < 110; ++y)
        for (int x = 0; x < SCREEN_WIDTH; ++x) {
            // Each \xDB fills a cell 12 wide with black: twelve take 144 columns, and (160 - 144)
            // / 2 = 8 gives columns 8..151. The rows run down from 109 - 24 = 85.
            const bool cell = x >= 8 && x <= 151 && y >= 64 && y <= 85;
            ASSERT_EQ(fb_at(x, y), cell ? BLACK : picture(x, y)) << x << "," << y;
        }
    // Left of the centred extension number the title bar is its picture.
    for (int y = 110; y < 128; ++y)
        EXPECT_EQ(fb_at(0, y), title_picture(0, y)) << y;
}

TEST_F(PageOnScreen, FullScreenPageCoversTheTitleBar)
{
    // The band is drawn first and keeps its 15 rows for the next page, which leaves 128 - 15 =
    // 113. The fill after it shows whether the second call touches the band.
    show_string("notify\n<M \n", nullptr, 1, nullptr);
    fb_fill(SENTINEL);
    show_string("disp\n<M\xDB\n", nullptr, 1, nullptr);
    // 113 rows: margin (113 - 22) / 3 = 30, one large cell on rows 76..97.
    EXPECT_EQ(bounds_of(SENTINEL), (box{0, 159, 0, 14})) << "the band is not redrawn";
    for (int y = 15; y < 128; ++y)
        for (int x = 0; x < SCREEN_WIDTH; ++x) {
            // A single cell is centred at (160 - 12) / 2 = 74, and its top row is 127 - 30 = 97.
            const bool cell = x >= 74 && x <= 85 && y >= 76 && y <= 97;
            ASSERT_EQ(fb_at(x, y), cell ? BLACK : picture(x, y)) << x << "," << y;
        }
}
