// SPDX-License-Identifier: GPL-2.0-only
// What the benchmarks show and press: the full page (title bar, eight display
// lines, one notification line; the benchmarks add the volume popup), the
// input screens, the scan codes and the request framing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "uiclient_wire.h"

namespace bench {

constexpr char full_page[] = "disp\n"
                             "<LCalls\n"
                             "<MMissed: 2 calls\n"
                             "<MVoicemail: 1 new\n"
                             "<SLine 1 registered ok\n"
                             "<SLine 2 not registered\n"
                             "<SDo not disturb is off\n"
                             "<SForward to 2001 is on\n"
                             "<SPress OK for the menu\n"
                             "notify\n"
                             "<SIncoming call from 2001\n";

constexpr char short_text_page[] = "disp\n<MHello\n";

// A prompt and the edit line.
constexpr char short_input_page[] = "disp\n<MNumber\n<i2\n";

// The full page as an input screen: seven lines, the echo on the eighth.
constexpr char full_input_page[] = "disp\n"
                                   "<LDial\n"
                                   "<MMissed: 2 calls\n"
                                   "<MVoicemail: 1 new\n"
                                   "<SLine 1 registered ok\n"
                                   "<SLine 2 not registered\n"
                                   "<SDo not disturb is off\n"
                                   "<SNumber:\n"
                                   "<i7\n"
                                   "notify\n"
                                   "<SIncoming call from 2001\n";

// "B" sub-code 3: the volume popup with three bars lit.
constexpr char volume_popup[] = {3, 3, 0};

constexpr uint8_t SCAN_1 = 0x53;       // '1'
constexpr uint8_t SCAN_DELETE = 0x12;  // 'C'

// On an input screen a digit and a delete alternate, so the entry stays short
// and every key is entered, echoed and redrawn.
inline uint8_t scan_code(int i) { return i % 2 ? SCAN_DELETE : SCAN_1; }

// One request: the command byte, four length digits, the payload (every
// payload here fits the four digits).
inline std::string frame(char cmd, std::string_view payload)
{
    std::string bytes;
    uiclient::frame_request(cmd, payload, bytes);
    return bytes;
}

}  // namespace bench
