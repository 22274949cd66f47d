// SPDX-License-Identifier: GPL-2.0-only
// The server on the virtual clock with one client, driven by scan codes (or
// logical keys where no scan code yields them), for the keypad tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "keypad/dispatch.h"
#include "support/harness.h"

namespace keypad_test {

// The scan code of a logical key of the keypad map (without the layer).
constexpr uint8_t scan_of(char key)
{
    switch (key) {
    case '1':
        return 0x53;
    case '2':
        return 0x52;
    case '3':
        return 0x51;
    case '4':
        return 0x43;
    case '5':
        return 0x42;
    case '6':
        return 0x41;
    case '7':
        return 0x33;
    case '8':
        return 0x32;
    case '9':
        return 0x31;
    case '0':
        return 0x22;
    case '*':
        return 0x23;
    case '#':
        return 0x21;
    case 'S':
        return 0x11;
    case 'Y':
        return 0x02;
    case 'C':
        return 0x12;
    case 'B':
        return 0x01;
    case 'z':
        return 0x73;
    default:
        return 0;
    }
}

constexpr uint8_t SCAN_DELETE_RELEASE = 0x92;
constexpr uint8_t SCAN_HOLD_PRESS = 0x03;
constexpr uint8_t SCAN_HOLD_RELEASE = 0x83;

inline const char *const INPUT_PAGE = "disp\n<MNumber\n<i2\n";

class KeypadTest : public test::ServerFixture {
protected:
    std::unique_ptr<test::Client> client;

    void open_client() { client = connect(); }
    uiconn_rec *focus() { return server()->focus; }
    void page(char cmd, std::string_view text) { request(*client, cmd, text); }
    // An input screen ("i", "p", "I" or "P") with the method "DTMF" or "ALPHABET".
    void input_screen(char cmd, std::string_view method)
    {
        page(cmd, INPUT_PAGE);
        page('S', method);
    }
    // Each character as its scan code.
    void type(std::string_view keys)
    {
        for (char c : keys)
            key(scan_of(c));
    }
    // A logical key straight to the dispatcher.
    void dispatch(unsigned char logical)
    {
        uisvr_dispatch_key(server(), logical);
        pump();
    }
    std::string entry() { return std::string(focus()->input.get(), focus()->input_len); }
    std::string echo() { return focus()->edit.get(); }
    std::vector<test::Packet> packets()
    {
        pump();
        return client->packets();
    }
    std::string out()
    {
        std::fflush(stdout);
        return output().out();
    }
    std::string err()
    {
        std::fflush(stderr);
        return output().err();
    }
};

// The same with one client connected from the start.
class ConnectedKeypadTest : public KeypadTest {
protected:
    void SetUp() override
    {
        KeypadTest::SetUp();
        open_client();
    }
};

inline test::Packet K(char key) { return {'K', std::string(1, key)}; }
inline test::Packet I(std::string text) { return {'I', std::move(text)}; }
inline test::Packet C(std::string line) { return {'C', std::move(line)}; }

// How often needle occurs in haystack.
inline int count_of(const std::string &haystack, std::string_view needle)
{
    int n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
        n++;
    return n;
}

}  // namespace keypad_test
