// SPDX-License-Identifier: GPL-2.0-only
// The line between a harness on the PC and the device emulator in the
// terminal image, over a virtio serial port: the harness asks, the emulator
// answers, one request at a time. A request is one text line "ID COMMAND
// [ARGS]"; the answer is a line "ID ok LENGTH" or "ID error LENGTH" and then
// LENGTH bytes:
//   key HH...      the scan codes (two hexadecimal digits each) queued on the
//                  keypad, in order; nothing
//   keys           the key bytes queued and not read yet: "N"
//   panel          "on=0|1 levels=A,B,C frames=N"
//   backlight      "state=S requests=N" (S -1 before any request)
//   frame          the last frame written, 61,440 bytes
//   requests FROM  the requests recorded from index FROM on, a line each:
//                  "INDEX DEVICE OP REQUEST VALUE PAYLOAD", the payload in
//                  hexadecimal, a write's as "+LENGTH" (frames come with "frame")
//   clear          forgets the requests recorded (indexes start again at 0)
// The ID comes back as it was sent, so that a harness tells the answer to its
// own request from one left over from a harness that went away mid-answer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "emu/drivers.h"

namespace emu {

// What the link reaches in the emulator.
struct LinkDevices {
    Drivers &drivers;
    std::function<void(const std::vector<uint8_t> &codes)> key;  // queues scan codes
    std::function<size_t()> keys_pending;
};

// The whole answer (its line and its bytes) to one request line, without
// the request's line end.
std::string link_answer(const std::string &line, const LinkDevices &devices);

// Answers the requests that come on fd until the peer goes away (end of
// file, or the hang-up of a virtio port whose host end has closed). An
// answer the peer does not take within a second is dropped with the peer.
void link_serve(int fd, const LinkDevices &devices);

// The harness's end, on a connection to the host end of the port (a UNIX
// socket), which it owns. Every failure throws std::runtime_error with what
// went wrong.
class LinkClient {
public:
    LinkClient(int fd, int timeout_ms);
    ~LinkClient();
    LinkClient(const LinkClient &) = delete;
    LinkClient &operator=(const LinkClient &) = delete;

    // One request; the answer's bytes. An error answer throws its text.
    std::string ask(const std::string &command);

private:
    std::string read_line();
    std::string read_bytes(size_t length);
    bool fill();

    int fd_ = -1;
    int timeout_ms_;
    unsigned long long next_id_;
    std::string input_;
};

}  // namespace emu
