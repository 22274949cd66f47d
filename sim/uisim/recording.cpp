// SPDX-License-Identifier: GPL-2.0-only
// The display's recording through WebPAnimEncoder, lossless so that every
// 6-bit colour is kept exactly.
#include "uisim/recording.h"

#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <vector>

namespace uisim {
namespace {

// Records the shown frames as an animated WebP on a timeline of its own, which starts at 0 and
// keeps counting when the server's clock restarts. A new frame waits as pending_ and reaches the
// encoder through flush once time has moved past it, so of several frames in one millisecond only
// the last counts. start resets the state, frame feeds it and stop returns the file's bytes. Once
// a bound in time or size is reached, full_ holds the reason and further frames are ignored.
constexpr int kWidth = 160;
constexpr int kHeight = 128;

// A frame's share of Recording::kMaxBytes: 4 bytes a pixel of the rectangle
// around the pixels that differ from the frame before (all of them for the
// first).
size_t cost(const std::optional<emu::Frame> &before, const emu::Frame &after)
{
    if (!before)
        return size_t(kWidth) * kHeight * 4;
    int left = kWidth, right = -1, top = kHeight, bottom = -1;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            auto pixel = (y * kWidth + x) * 3;
            if (std::equal(after.begin() + pixel, after.begin() + pixel + 3, before->begin() + pixel))
                continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    // Changes at (10, 5) and (19, 8) alone span 10 by 4 pixels and cost 160 bytes. right stays -1
    // when nothing differs.
    return right < 0 ? 0 : size_t(right - left + 1) * (bottom - top + 1) * 4;
}

std::string bound_message(const std::string &what, long long at)
{
    return "the recording reached its bound of " + what + " at " + std::to_string(at) +
           " ms: it holds what came before";
}

}  // namespace

struct Recording::Encoder {
    WebPAnimEncoder *anim = nullptr;
    WebPConfig config{};

    Encoder()
    {
        WebPAnimEncoderOptions options;
        WebPAnimEncoderOptionsInit(&options);
        options.anim_params.loop_count = 0;
        anim = WebPAnimEncoderNew(kWidth, kHeight, &options);
        WebPConfigInit(&config);
        config.lossless = 1;
        config.method = 0;  // the fastest: frames are encoded on the simulator's loop
        // In lossless mode quality sets the compression effort, not a loss of detail.
        config.quality = 50;
    }
    ~Encoder()
    {
        if (anim)
            WebPAnimEncoderDelete(anim);
    }

    bool add(const emu::Frame &frame, long long at_ms)
    {
        std::vector<uint8_t> rgb(frame.size());
        for (size_t i = 0; i < frame.size(); ++i) {
            uint8_t c = frame[i] & 0x3F;
            // Repeating the top two bits at the bottom spreads 0..63 over 0..255: 63 becomes 255,
            // 32 becomes 130, and no two values fall together.
            rgb[i] = static_cast<uint8_t>((c << 2) | (c >> 4));
        }
        WebPPicture picture;
        if (!WebPPictureInit(&picture))
            return false;
        // Has to be set before the import, which then fills the ARGB pixels that lossless encoding
        // works from.
        picture.use_argb = 1;
        picture.width = kWidth;
        picture.height = kHeight;
        bool ok = WebPPictureImportRGB(&picture, rgb.data(), kWidth * 3) &&
                  WebPAnimEncoderAdd(anim, &picture, static_cast<int>(at_ms), &config);
        WebPPictureFree(&picture);
        return ok;
    }

    std::string finish(long long end_ms)
    {
        WebPData data;
        WebPDataInit(&data);
        std::string out;
        // The null frame only marks the end time, which gives the last real frame its duration. If
        // either call fails, the result is an empty string.
        if (WebPAnimEncoderAdd(anim, nullptr, static_cast<int>(end_ms), nullptr) &&
            WebPAnimEncoderAssemble(anim, &data))
            out.assign(reinterpret_cast<const char *>(data.bytes), data.size);
        WebPDataClear(&data);
        return out;
    }
};

Recording::Recording() = default;
Recording::~Recording() = default;

void Recording::start(const emu::Frame &shown, long long clock_ms)
{
    encoder_ = std::make_unique<Encoder>();
    elapsed_ = 0;
    last_clock_ = clock_ms;
    frames_ = 0;
    bytes_ = 0;
    full_.clear();
    given_.reset();
    pending_.reset();
    frame(shown, clock_ms);
}

bool Recording::active() const { return encoder_ != nullptr; }

// The server's clock starts again at 0 after a reboot: a reading below the
// last one counts from there.
long long Recording::since_last(long long clock_ms) const
{
    // After a reading of 5000, one of 120 adds 120 ms.
    return clock_ms >= last_clock_ ? clock_ms - last_clock_ : clock_ms;
}

void Recording::advance_to(long long clock_ms)
{
    elapsed_ += since_last(clock_ms);
    last_clock_ = clock_ms;
    if (elapsed_ < kMaxMs)
        return;
    if (pending_ && pending_at_ < kMaxMs)
        flush();  // shown until the bound
    // The flush above may already have ended the recording at the size bound; that earlier end and
    // its reason are kept.
    if (full_.empty())
        end(kMaxMs, bound_message(std::to_string(kMaxMs) + " ms", kMaxMs));
}

// Takes nothing more: the recording ends at `at`.
void Recording::end(long long at, const std::string &why)
{
    // The encoder stays open, so that stop can still deliver what was recorded.
    pending_.reset();
    elapsed_ = at;
    full_ = why;
}

void Recording::hold_until(long long at)
{
    // Gives the same frame again so that no two timestamps passed to the encoder lie more than
    // kMaxFrameMs apart. A gap of 2.5 times that length gets two repeats; they count neither as
    // frames nor as bytes.
    while (given_ && at - given_at_ > kMaxFrameMs) {
        given_at_ += kMaxFrameMs;
        encoder_->add(*given_, given_at_);
    }
}

void Recording::flush()
{
    if (pending_ && pending_ != given_) {
        size_t more = cost(given_, *pending_);
        // Tested before encoding, so the frame that would exceed the bound is left out and the
        // recording ends when it would have appeared.
        if (bytes_ + more > kMaxBytes)
            return end(pending_at_,
                       bound_message(std::to_string(kMaxBytes >> 20) + " MiB of frames", pending_at_));
        hold_until(pending_at_);
        if (encoder_->add(*pending_, pending_at_)) {
            ++frames_;
            bytes_ += more;
            given_ = pending_;
            given_at_ = pending_at_;
        }
    }
    pending_.reset();
}

void Recording::frame(const emu::Frame &frame, long long clock_ms)
{
    if (!active() || !full_.empty())
        return;
    advance_to(clock_ms);
    if (pending_ && elapsed_ > pending_at_)
        flush();
    // A frame equal to the encoded one needs no entry. While another is pending in the same
    // millisecond it must still replace it, and flush then drops it as unchanged.
    if (!full_.empty() || (!pending_ && frame == given_))
        return;
    pending_ = frame;
    pending_at_ = elapsed_;
}

std::string Recording::stop(long long clock_ms)
{
    if (!active())
        return {};
    if (full_.empty()) {
        advance_to(clock_ms);
        flush();
    }
    // The last frame is shown for at least a millisecond.
    long long end_at = std::max(elapsed_, given_at_ + 1);
    hold_until(end_at);
    std::string bytes = encoder_->finish(end_at);
    encoder_.reset();
    return bytes;
}

// Counts the pending frame already if flush would find it changed.
int Recording::frames() const { return frames_ + (pending_ && pending_ != given_ ? 1 : 0); }

long long Recording::elapsed_ms(long long clock_ms) const
{
    if (!active() || !full_.empty())
        return elapsed_;
    return std::min(elapsed_ + since_last(clock_ms), kMaxMs);
}

}  // namespace uisim
