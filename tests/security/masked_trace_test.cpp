// SPDX-License-Identifier: GPL-2.0-only
// What is typed on a masked input screen never reaches the server's output:
// the real binary types two different PINs the same way, and everything it
// prints (standard output, standard error, log) must come out the same. The
// PIN itself still reaches the client in the "I" packet.
#include <algorithm>
#include <map>

#include "support/harness.h"

namespace {

const std::map<char, uint8_t> digit_scan_codes = {
    {'1', 0x53}, {'2', 0x52}, {'3', 0x51}, {'4', 0x43}, {'5', 0x42},
    {'6', 0x41}, {'7', 0x33}, {'8', 0x32}, {'9', 0x31}, {'0', 0x22},
};
constexpr uint8_t kSelect = 0x11;  // 'S': submits the entry

struct Screen {
    const char *name;
    char command;        // 'p' mode 5, 'P' mode 7; 'i' mode 4 is not masked
    const char *method;  // "DTMF" or "ALPHABET"
};

// Everything the server printed while the PIN was typed and submitted.
std::string output_typing(const Screen &screen, const std::string &pin)
{
    emu::Terminal term;
    test::ServerProcess server(term);
    // The start-up's probe connection is gone before ours comes: its close
    // would redraw our page at a moment that varies from run to run.
    server.settle();
    auto client = server.connect();
    client->send(screen.command, "disp\n<MPIN\n<i2\n");
    client->send('S', screen.method);
    server.settle();
    for (char digit : pin) {
        term.key(digit_scan_codes.at(digit));
        // A multi-tap character is committed after a second.
        server.advance(1000);
    }
    term.key(kSelect);
    server.settle();
    const std::vector<test::Packet> packets = client->wait_packets(pin.size() + 1);
    EXPECT_EQ(packets.empty() ? test::Packet{} : packets.back(), (test::Packet{'I', pin}))
        << "the PIN did not reach the client";
    return server.output();
}

// The first line where a and b differ, for the failure message.
std::string first_difference(const std::string &a, const std::string &b)
{
    size_t at = std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin();
    size_t start = a.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    return a.substr(start, a.find('\n', at) - start) + "  /  " + b.substr(start, b.find('\n', at) - start);
}

void PrintTo(const Screen &p, std::ostream *os) { *os << p.name; }

class MaskedTrace : public ::testing::TestWithParam<Screen> {};

// Two PINs that share no digit: any trace of a digit, its scan code or its
// count of repeats makes the outputs differ.
TEST_P(MaskedTrace, OutputDoesNotDependOnThePin)
{
    const std::string a = output_typing(GetParam(), "13579");
    const std::string b = output_typing(GetParam(), "24680");
    EXPECT_NE(a.find("key event 0x**"), std::string::npos) << "the keys were not traced:\n" << a;
    EXPECT_EQ(a, b) << "first difference: " << first_difference(a, b);
}

INSTANTIATE_TEST_SUITE_P(Screens, MaskedTrace,
                         ::testing::Values(Screen{"MaskedDtmf", 'p', "DTMF"},
                                           Screen{"MaskedAlphabet", 'p', "ALPHABET"},
                                           Screen{"FullMaskedDtmf", 'P', "DTMF"},
                                           Screen{"FullMaskedAlphabet", 'P', "ALPHABET"}),
                         [](const auto &p) { return std::string(p.param.name); });

// The comparison does see typed digits where the screen is not masked.
TEST(MaskedTraceControl, UnmaskedScreenShowsTheKeys)
{
    const Screen plain{"Plain", 'i', "DTMF"};
    EXPECT_NE(output_typing(plain, "13579"), output_typing(plain, "24680"));
}

}  // namespace
