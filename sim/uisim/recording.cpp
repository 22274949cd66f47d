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

// Turns 6-bit frames and their clock readings into one lossless animated WebP. start() opens the
// encoder and queues the first picture, frame() queues later ones, and stop() returns the bytes.
// One picture is held pending until time has moved on or the recording ends, so the last of
// several in the same millisecond wins and repeats are dropped.
constexpr int kWidth = 160;
constexpr int kHeight = 128;

}  // namespace

struct Recording::Encoder {
    WebPAnimEncoder *anim = nullptr;
    WebPConfig config{};

    Encoder()
    {
        WebPAnimEncoderOptions options;
        WebPAnimEncoderOptionsInit(&options);
        // Zero makes the animation repeat without end.
        options.anim_params.loop_count = 0;
        anim = WebPAnimEncoderNew(kWidth, kHeight, &options);
        WebPConfigInit(&config);
        config.lossless = 1;
        config.method = 0;  // the fastest: frames are encoded on the simulator's loop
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
            // Widens 6 bits to 8 by repeating the top two bits below: 0x3F becomes 0xFF, 0x20
            // becomes 0x82 and 0 stays 0.
            rgb[i] = static_cast<uint8_t>((c << 2) | (c >> 4));
        }
        WebPPicture picture;
        if (!WebPPictureInit(&picture))
            return false;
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
        // The null picture adds no frame; its timestamp ends the last one and so sets how long
        // that is shown.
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
    // Forgetting the earlier recording's last picture keeps frame() from skipping an identical
    // first one.
    given_.reset();
    pending_.reset();
    frame(shown, clock_ms);
}

bool Recording::active() const { return encoder_ != nullptr; }

// The server's clock starts again at 0 after a reboot: a reading below the
// last one counts from there.
long long Recording::since_last(long long clock_ms) const
{
    // With the last reading at 5000, a reading of 5040 adds 40 and one of 200 adds 200.
    return clock_ms >= last_clock_ ? clock_ms - last_clock_ : clock_ms;
}

void Recording::advance_to(long long clock_ms)
{
    elapsed_ += since_last(clock_ms);
    last_clock_ = clock_ms;
}

void Recording::flush()
{
    if (pending_ && pending_ != given_ && encoder_->add(*pending_, pending_at_)) {
        ++frames_;
        given_ = pending_;
        given_at_ = pending_at_;
    }
    pending_.reset();
}

void Recording::frame(const emu::Frame &frame, long long clock_ms)
{
    if (!active())
        return;
    advance_to(clock_ms);
    if (pending_ && elapsed_ > pending_at_)
        flush();
    // This shortcut holds only with nothing pending. Otherwise a return to the given picture
    // within the same millisecond must still replace the pending one, and flush() then drops it as
    // a repeat.
    if (!pending_ && frame == given_)
        return;
    pending_ = frame;
    pending_at_ = elapsed_;
}

std::string Recording::stop(long long clock_ms)
{
    if (!active())
        return {};
    advance_to(clock_ms);
    flush();
    // The last frame is shown for at least a millisecond.
    std::string bytes = encoder_->finish(std::max(elapsed_, given_at_ + 1));
    encoder_.reset();
    return bytes;
}

// Counts a pending picture that flush() would still submit.
int Recording::frames() const { return frames_ + (pending_ && pending_ != given_ ? 1 : 0); }

long long Recording::elapsed_ms(long long clock_ms) const
{
    return active() ? elapsed_ + since_last(clock_ms) : elapsed_;
}

}  // namespace uisim
