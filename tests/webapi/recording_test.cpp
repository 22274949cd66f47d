// SPDX-License-Identifier: GPL-2.0-only
// The display's recordings, decoded with libwebp's animation decoder: which
// frames they keep and for how long each is shown on the virtual clock; the
// API's start and stop; and the frame as a PNG at a zoom.
#include <png.h>
#include <webp/demux.h>

#include <fstream>

#include "emu/frame_png.h"
#include "uisim/recording.h"
#include "webapi/webapi_fixture.h"

namespace {

using test::json;
using test::WebApi;

// Checks recordings at two levels: Recording driven directly with made-up frames and clock
// readings, and the web API driven over HTTP while the virtual clock is advanced by hand. Both
// decode the resulting WebP into a list of Shown, so a whole recording compares as a few value and
// duration pairs. Frames hold six-bit channel values, which eight_bit() widens to what an image
// should contain. The last test applies the same widening to the PNG of the current frame.
struct Shown {
    uint8_t value;  // the first byte of the frame (8-bit), which tells the test's frames apart
    int ms;         // how long it is shown
    bool operator==(const Shown &o) const { return value == o.value && ms == o.ms; }
};

// Lets a failed comparison print readable entries; without the int conversion the uint8_t would
// come out as a character.
std::ostream &operator<<(std::ostream &out, const Shown &s)
{
    return out << "{" << int(s.value) << ", " << s.ms << " ms}";
}

// The frames of an animated WebP; the first one's pixels in `first` (RGB).
std::vector<Shown> decode(const std::string &webp, std::vector<uint8_t> *first = nullptr)
{
    // This only points into `webp`, which therefore has to outlive the decoder.
    WebPData data{reinterpret_cast<const uint8_t *>(webp.data()), webp.size()};
    WebPAnimDecoderOptions options;
    WebPAnimDecoderOptionsInit(&options);
    options.color_mode = MODE_RGBA;
    WebPAnimDecoder *decoder = WebPAnimDecoderNew(&data, &options);
    std::vector<Shown> out;
    // Data that cannot be decoded gives an empty list, which fails the callers' comparisons.
    if (!decoder)
        return out;
    int before = 0;
    while (WebPAnimDecoderHasMoreFrames(decoder)) {
        uint8_t *rgba = nullptr;
        int timestamp = 0;
        if (!WebPAnimDecoderGetNext(decoder, &rgba, &timestamp))
            break;
        // Copies three of each pixel's four bytes, leaving out alpha: 160 * 128 pixels become
        // 61440 bytes. It has to happen before the push below, while `out` is still empty.
        if (first && out.empty())
            for (int i = 0; i < 160 * 128; ++i)
                first->insert(first->end(), rgba + i * 4, rgba + i * 4 + 3);
        // The decoder gives each frame's end as its timestamp.
        out.push_back({rgba[0], timestamp - before});
        // End times 100, 250 and 1000 thus become durations of 100, 150 and 750.
        before = timestamp;
    }
    WebPAnimDecoderDelete(decoder);
    return out;
}

emu::Frame filled(uint8_t six_bit)
{
    emu::Frame frame;
    frame.fill(six_bit);
    return frame;
}

// Repeats the top two bits at the bottom, so that the full range is reached: 0 stays 0, 20 becomes
// 81 and 63 becomes 255.
uint8_t eight_bit(uint8_t c) { return static_cast<uint8_t>((c << 2) | (c >> 4)); }

TEST(Recording, KeepsEachFrameForTheVirtualTimeUntilTheNext)
{
    struct Case {
        const char *what;
        long long start_ms;
        std::vector<std::pair<uint8_t, long long>> frames;  // six-bit fill, clock reading
        long long stop_ms;
        std::vector<Shown> expected;  // fills as 8-bit
    };
    // Every case begins with fill 1 at start_ms. In the first, it is shown from 0 to 100, fill 10
    // from 100 to 250 and fill 20 from 250 to the stop at 1000. In the reboot case the reading
    // falls from 6000 to 200; the time before the restart is unknown, so fill 10 gets the 200 ms
    // since the new zero.
    const Case cases[] = {
        {"frames at three readings",
         0,
         {{10, 100}, {20, 250}},
         1000,
         {{eight_bit(1), 100}, {eight_bit(10), 150}, {eight_bit(20), 750}}},
        {"of frames at one reading the last",
         0,
         {{10, 100}, {20, 100}},
         300,
         {{eight_bit(1), 100}, {eight_bit(20), 200}}},
        {"a frame like the one shown lengthens it",
         0,
         {{1, 100}, {10, 400}, {10, 500}},
         600,
         {{eight_bit(1), 400}, {eight_bit(10), 200}}},
        // One frame makes a still picture, which has no duration.
        {"a frame replaced at its reading by the one before it",
         0,
         {{10, 100}, {1, 100}},
         300,
         {{eight_bit(1), 0}}},
        {"the clock starting again after a reboot",
         5000,
         {{10, 6000}, {20, 200}},
         700,
         {{eight_bit(1), 1000}, {eight_bit(10), 200}, {eight_bit(20), 500}}},
        {"a last frame at the stop shown for a millisecond",
         0,
         {{10, 100}},
         100,
         {{eight_bit(1), 100}, {eight_bit(10), 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uisim::Recording recording;
        EXPECT_FALSE(recording.active());
        recording.start(filled(1), c.start_ms);
        for (const auto &[fill, at] : c.frames)
            recording.frame(filled(fill), at);
        // The count is read before stop(), so repeated and replaced frames must already have been
        // merged as they came in.
        EXPECT_EQ(recording.frames(), static_cast<int>(c.expected.size()));
        std::string webp = recording.stop(c.stop_ms);
        EXPECT_FALSE(recording.active());
        EXPECT_EQ(decode(webp), c.expected);
    }
}

// The pictures of a decoded file with how long each is shown, a picture
// shown in several frames in a row (a hold too long for one) taken as one.
std::vector<Shown> holds(const std::vector<Shown> &frames)
{
    std::vector<Shown> out;
    for (const Shown &frame : frames)
        if (!out.empty() && out.back().value == frame.value)
            out.back().ms += frame.ms;
        else
            out.push_back(frame);
    return out;
}

// No hold is too long for the file: a frame longer than its 24-bit duration
// becomes several of the same picture, up to the recording's bound of
// virtual time, where it takes nothing more and keeps what it holds.
TEST(Recording, HoldsFramesForAnyTimeUpToItsBound)
{
    constexpr long long max_frame = uisim::Recording::kMaxFrameMs;
    constexpr long long max_ms = uisim::Recording::kMaxMs;
    constexpr long long hours = 3'600'000;
    struct Case {
        const char *what;
        std::vector<std::pair<uint8_t, long long>> frames;  // six-bit fill, clock reading
        long long stop_ms;
        std::vector<Shown> expected;  // fills as 8-bit, holds of one picture joined
        bool full;
    };
    const Case cases[] = {
        {"the longest frame the file has",
         {{10, max_frame}},
         max_frame + 5,
         {{eight_bit(1), int(max_frame)}, {eight_bit(10), 5}},
         false},
        {"one millisecond longer",
         {{10, max_frame + 1}},
         max_frame + 6,
         {{eight_bit(1), int(max_frame + 1)}, {eight_bit(10), 5}},
         false},
        {"ten days, then a frame",
         {{10, 240 * hours}},
         240 * hours + 1000,
         {{eight_bit(1), int(240 * hours)}, {eight_bit(10), 1000}},
         false},
        {"six hours idle to the stop",
         {{10, 1000}},
         1000 + 6 * hours,
         {{eight_bit(1), 1000}, {eight_bit(10), int(6 * hours)}},
         false},
        {"a frame past the bound is not taken",
         {{10, 1000}, {20, max_ms + 1000}},
         max_ms + 5000,
         {{eight_bit(1), 1000}, {eight_bit(10), int(max_ms - 1000)}},
         true},
        {"nor one at a clock that jumped past it",
         {{10, 3 * max_ms}},
         3 * max_ms,
         {{eight_bit(1), int(max_ms)}},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uisim::Recording recording;
        recording.start(filled(1), 0);
        for (const auto &[fill, at] : c.frames)
            recording.frame(filled(fill), at);
        EXPECT_EQ(recording.full().empty(), !c.full) << recording.full();
        std::string webp = recording.stop(c.stop_ms);
        std::vector<Shown> frames = decode(webp);
        for (const Shown &frame : frames)
            EXPECT_LE(frame.ms, max_frame);
        EXPECT_EQ(holds(frames), c.expected);
        EXPECT_EQ(recording.frames(), static_cast<int>(c.expected.size()));
    }
}

// Frames that change the whole display count most against the size bound:
// the frame that would pass it ends the recording at its time, and what
// came before is kept.
TEST(Recording, EndsAtItsSizeBoundAndKeepsWhatCameBefore)
{
    const int fit = static_cast<int>(uisim::Recording::kMaxBytes / (160 * 128 * 4));
    uisim::Recording recording;
    recording.start(filled(1), 0);
    for (int i = 1; i <= fit + 10; ++i)
        recording.frame(filled(i % 2 ? 2 : 1), i * 10);
    EXPECT_NE(recording.full().find("32 MiB"), std::string::npos) << recording.full();
    EXPECT_EQ(recording.frames(), fit);
    EXPECT_EQ(recording.elapsed_ms(fit * 10 + 500), fit * 10);
    std::vector<Shown> frames = decode(recording.stop(fit * 10 + 500));
    ASSERT_EQ(frames.size(), size_t(fit));
    EXPECT_EQ(frames.back().ms, 10);
}

TEST(Recording, KeepsEverySixBitColourExactly)
{
    emu::Frame frame;
    // 7 shares no factor with 64, so any 64 neighbouring bytes of a row take all 64 values; i /
    // 480 shifts the pattern by one from row to row, a row being 160 * 3 bytes.
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<uint8_t>((i * 7 + i / 480) % 64);
    uisim::Recording recording;
    recording.start(frame, 0);
    std::vector<uint8_t> first;
    ASSERT_EQ(decode(recording.stop(40), &first).size(), 1u);
    ASSERT_EQ(first.size(), frame.size());
    for (size_t i = 0; i < frame.size(); ++i)
        ASSERT_EQ(first[i], eight_bit(frame[i])) << "byte " << i;
}

TEST_F(WebApi, RecordsTheDisplayBetweenStartAndStopOnTheVirtualClock)
{
    // Stopping with no recording under way is a conflict, not an empty file.
    EXPECT_EQ(post("/api/recording/stop", json::object())->status, 409);
    auto started = post("/api/recording/start", json::object());
    ASSERT_EQ(started->status, 200);
    // The frame on display at the start counts as the first, before anything is drawn.
    EXPECT_EQ(json::parse(started->body)["frames"], 1);
    // The frame shown, 0.5 s later a page, 2 s later another, then 3 s more.
    ASSERT_EQ(post("/api/client/connect", json::object())->status, 200);
    ASSERT_EQ(post("/api/clock", {{"action", "advance"}, {"ms", 500}})->status, 200);
    // The counter is read before the page is sent and must rise before the clock moves on.
    // Otherwise the advance could come before the page is drawn, and the 2000 ms would go to the
    // frame before it.
    long long frames = state()["frames"];
    ASSERT_EQ(post("/api/client/send", {{"command", "T"}, {"payload", "disp\n<MOne\n"}})->status, 200);
    ASSERT_TRUE(test::wait_until([&] { return state()["frames"].get<long long>() > frames; }));
    ASSERT_EQ(post("/api/clock", {{"action", "advance"}, {"ms", 2000}})->status, 200);
    frames = state()["frames"];
    ASSERT_EQ(post("/api/client/send", {{"command", "T"}, {"payload", "disp\n<MTwo\n"}})->status, 200);
    ASSERT_TRUE(test::wait_until([&] { return state()["frames"].get<long long>() > frames; }));
    ASSERT_EQ(post("/api/clock", {{"action", "advance"}, {"ms", 3000}})->status, 200);
    auto status = json::parse(http->Get("/api/recording")->body);
    EXPECT_EQ(status["active"], true);
    // 500 + 2000 + 3000, the virtual time only; the real time spent waiting adds nothing.
    EXPECT_EQ(status["ms"], 5500);

    auto stopped = post("/api/recording/stop", json::object());
    ASSERT_EQ(stopped->status, 200);
    EXPECT_EQ(stopped->get_header_value("Content-Type"), "image/webp");
    EXPECT_EQ(stopped->get_header_value("X-Recording-Ms"), "5500");
    std::vector<Shown> shown = decode(stopped->body);
    ASSERT_EQ(shown.size(), 3u) << ::testing::PrintToString(shown);
    EXPECT_EQ(stopped->get_header_value("X-Recording-Frames"), "3");
    EXPECT_EQ(shown[0].ms, 500);
    EXPECT_EQ(shown[1].ms, 2000);
    EXPECT_EQ(shown[2].ms, 3000);
    EXPECT_EQ(json::parse(http->Get("/api/recording")->body)["active"], false);
}

// A frame held 2^24 ms (4.66 h) or longer is recorded, and a recording that
// reaches its bound of virtual time (2^31 - 1 ms) is handed back up to
// there, with 507 and the reason.
TEST_F(WebApi, RecordingsHoldLongFramesAndAreHandedBackAtTheirBound)
{
    auto total_ms = [](const std::vector<Shown> &frames) {
        long long total = 0;
        for (const Shown &frame : frames) {
            EXPECT_LE(frame.ms, 16'777'215);
            total += frame.ms;
        }
        return total;
    };
    ASSERT_EQ(post("/api/recording/start", json::object())->status, 200);
    ASSERT_EQ(post("/api/clock", {{"action", "advance"}, {"ms", 1 << 24}})->status, 200);
    auto held = post("/api/recording/stop", json::object());
    ASSERT_EQ(held->status, 200) << held->body;
    EXPECT_EQ(held->get_header_value("X-Recording-Ms"), std::to_string(1 << 24));
    EXPECT_EQ(total_ms(decode(held->body)), 1 << 24);

    ASSERT_EQ(post("/api/recording/start", json::object())->status, 200);
    ASSERT_EQ(post("/api/clock", {{"action", "advance"}, {"ms", 1LL << 31}})->status, 200);
    json status = json::parse(http->Get("/api/recording")->body);
    EXPECT_EQ(status["active"], true);
    EXPECT_EQ(status["full"], true);
    EXPECT_EQ(status["ms"], 2'147'483'647);
    auto full = post("/api/recording/stop", json::object());
    ASSERT_EQ(full->status, 507) << full->body.substr(0, 200);
    EXPECT_NE(full->get_header_value("X-Recording-Error").find("reached its bound of 2147483647 ms"),
              std::string::npos)
        << full->get_header_value("X-Recording-Error");
    EXPECT_EQ(full->get_header_value("Content-Type"), "image/webp");
    EXPECT_EQ(full->get_header_value("X-Recording-Ms"), "2147483647");
    EXPECT_EQ(total_ms(decode(full->body)), 2'147'483'647);
    EXPECT_NE(http->Get("/api/log")->body.find("reached its bound"), std::string::npos);
    EXPECT_EQ(json::parse(http->Get("/api/recording")->body)["active"], false);
}

// The PNG of the frame at zoom N is N times as wide and high, each pixel a
// square of the frame's colour.
TEST_F(WebApi, ServesTheFramePngAtAZoomAndRefusesOtherZooms)
{
    emu::Frame frame = supervisor->terminal().panel().frame;
    for (int zoom : {1, 2, 3, 6, 8}) {
        SCOPED_TRACE(zoom);
        auto res = http->Get(("/api/frame.png?zoom=" + std::to_string(zoom)).c_str());
        ASSERT_EQ(res->status, 200);
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_memory(&image, res->body.data(), res->body.size()));
        EXPECT_EQ(image.width, 160u * zoom);
        EXPECT_EQ(image.height, 128u * zoom);
        image.format = PNG_FORMAT_RGB;
        std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
        ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr));
        size_t differ = 0;
        for (int y = 0; y < 128 * zoom; ++y)
            for (int x = 0; x < 160 * zoom; ++x)
                for (int c = 0; c < 3; ++c)
                    differ += rgb[(y * 160 * zoom + x) * 3 + c] !=
                              eight_bit(frame[((y / zoom) * 160 + x / zoom) * 3 + c] & 0x3F);
        EXPECT_EQ(differ, 0u);
    }
    for (const char *zoom : {"0", "9", "2x", "", "-1", "10"}) {
        auto res = http->Get((std::string("/api/frame.png?zoom=") + zoom).c_str());
        EXPECT_EQ(res->status, 400) << zoom;
        EXPECT_NE(res->body.find("is a whole number 1..8"), std::string::npos) << res->body;
    }
}

}  // namespace
