// SPDX-License-Identifier: GPL-2.0-only
// A recording of the display into an animated WebP (lossless, libwebp's
// animation encoder): every frame the panel receives, shown for the virtual
// time until the next one. Frames are encoded as they come, so a long
// recording holds compressed frames only. Not thread-safe: the owner locks.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "emu/terminal.h"

namespace uisim {

class Recording {
public:
    Recording();
    ~Recording();
    Recording(const Recording &) = delete;
    Recording &operator=(const Recording &) = delete;

    // Starts a new recording (dropping one under way) with the frame shown
    // now, at the clock's reading clock_ms.
    void start(const emu::Frame &shown, long long clock_ms);
    bool active() const;
    // A frame the panel received when the clock read clock_ms. Of frames at
    // the same reading only the last is kept: the others were never shown
    // for any virtual time. A frame like the one shown only lengthens it.
    void frame(const emu::Frame &frame, long long clock_ms);
    // Ends the recording at clock_ms: the WebP file's bytes (a still picture
    // when the display never changed), or an empty string when the encoder
    // failed.
    std::string stop(long long clock_ms);
    // Frames taken so far, and the virtual milliseconds recorded when the
    // clock reads clock_ms.
    int frames() const;
    long long elapsed_ms(long long clock_ms) const;

private:
    struct Encoder;
    std::unique_ptr<Encoder> encoder_;
    std::optional<emu::Frame> given_;    // the last frame given to the encoder
    long long given_at_ = 0;             // its time in the recording
    std::optional<emu::Frame> pending_;  // the newest frame, not yet given
    long long pending_at_ = 0;
    long long elapsed_ = 0;     // virtual ms since the start
    long long last_clock_ = 0;  // the clock's last reading
    int frames_ = 0;

    long long since_last(long long clock_ms) const;
    void advance_to(long long clock_ms);
    void flush();
};

}  // namespace uisim
