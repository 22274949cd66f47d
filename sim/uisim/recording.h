// SPDX-License-Identifier: GPL-2.0-only
// A recording of the display into an animated WebP (lossless, libwebp's
// animation encoder): every frame the panel receives, shown for the virtual
// time until the next one. Frames are encoded as they come, so a long
// recording holds compressed frames only, up to a bound: when it is reached
// the recording takes nothing more and keeps what it holds for the stop.
// Not thread-safe: the owner locks.
#pragma once

#include <climits>
#include <memory>
#include <optional>
#include <string>

#include "emu/terminal.h"

namespace uisim {

class Recording {
public:
    // The file gives each frame a duration of 24 bits of milliseconds: a
    // picture shown longer is that picture again, as often as needed.
    static constexpr long long kMaxFrameMs = (1 << 24) - 1;
    // The encoder's clock is an int of milliseconds (24.8 days).
    static constexpr long long kMaxMs = INT_MAX;
    // The frames held, each counted as 4 bytes for every pixel of the
    // rectangle that changed (more than lossless WebP takes for it): the
    // stop holds them, the file made of them and the reply at once.
    static constexpr size_t kMaxBytes = 32 << 20;

    Recording();
    ~Recording();
    Recording(const Recording &) = delete;
    Recording &operator=(const Recording &) = delete;

    // Starts a new recording (dropping one under way) with the frame shown
    // now, at the clock's reading clock_ms.
    void start(const emu::Frame &shown, long long clock_ms);
    bool active() const;
    // The frame shown when the clock read clock_ms: one the panel received,
    // or the one shown before again. Of frames at the same reading only the
    // last is kept: the others were never shown for any virtual time. A
    // frame like the one shown only lengthens it.
    void frame(const emu::Frame &frame, long long clock_ms);
    // Ends the recording at clock_ms (at the bound when it was reached): the
    // WebP file's bytes (a still picture when the display never changed), or
    // an empty string when the encoder failed.
    std::string stop(long long clock_ms);
    // Frames taken so far (pictures: a long hold is one), and the virtual
    // milliseconds recorded when the clock reads clock_ms.
    int frames() const;
    long long elapsed_ms(long long clock_ms) const;
    // Why the recording took nothing more before its stop, or empty while it
    // is within its bound.
    const std::string &full() const { return full_; }

private:
    struct Encoder;
    std::unique_ptr<Encoder> encoder_;
    std::optional<emu::Frame> given_;    // the last frame given to the encoder
    long long given_at_ = 0;             // its time in the recording (of its last repeat)
    std::optional<emu::Frame> pending_;  // the newest frame, not yet given
    long long pending_at_ = 0;
    long long elapsed_ = 0;     // virtual ms since the start
    long long last_clock_ = 0;  // the clock's last reading
    int frames_ = 0;
    size_t bytes_ = 0;  // the frames given, counted as for kMaxBytes
    std::string full_;

    long long since_last(long long clock_ms) const;
    void advance_to(long long clock_ms);
    void flush();
    void hold_until(long long at);
    void end(long long at, const std::string &why);
};

}  // namespace uisim
