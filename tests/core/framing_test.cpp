// SPDX-License-Identifier: GPL-2.0-only
// The request framing as clients may get it wrong: length digits with signs,
// blanks and letters, the extremes 0 and 9999, zero bytes in a payload.
#include <algorithm>
#include <cstdlib>

#include "support/bad_input.h"

namespace {

using namespace badinput_test;

class Framing : public BadInput {};

TEST_F(Framing, LengthFieldsAreReadLikeAtoiAndNegativeOnesCloseTheConnection)
{
    const struct {
        std::string field;  // the four characters after the command byte
        int length;         // payload bytes the server takes; -1: it closes the connection
    } cases[] = {
        {"0012", 12}, {"+012", 12}, {" 012", 12},   {"  12", 12}, {"\t012", 12}, {"12ab", 12},
        {"1 2 ", 1},  {"0x10", 0},  {"abcd", 0},    {"    ", 0},  {"+-12", 0},   {std::string(4, '\0'), 0},
        {"-000", 0},  {"0000", 0},  {"9999", 9999}, {"-001", -1}, {"-999", -1},  {" -12", -1},
    };
    // The next request's page, as drawn when sent on its own.
    send('w', "disp\n<MNext\n");
    const emu::Frame next = term().panel().frame;
    for (const auto &c : cases) {
        SCOPED_TRACE("length field \"" + c.field + "\"");
        open_client();
        const size_t length = static_cast<size_t>(std::max(c.length, 0));
        const std::string payload = ("disp\n<MPayload\n" + std::string(length, '\n')).substr(0, length);
        send_raw("T" + c.field + payload);
        if (c.length < 0) {
            EXPECT_TRUE(client->closed());
            EXPECT_NE(server()->focus, conn);
            EXPECT_NE(err().find("request length " + std::to_string(std::atoi(c.field.c_str())) +
                                 " is negative: closing the connection"),
                      std::string::npos);
            continue;
        }
        ASSERT_EQ(server()->focus, conn);
        EXPECT_EQ(conn->mode, MODE_TEXT);
        EXPECT_EQ(std::string(conn->text.get()), payload);
        EXPECT_EQ(conn->text_size, length + 128);
        // The stream is still in step: the next request is read as one.
        send('w', "disp\n<MNext\n");
        EXPECT_EQ(conn->mode, MODE_FULL_TEXT);
        EXPECT_TRUE(term().panel().frame == next);
    }
    expect_serves_page();
}

TEST_F(Framing, ZeroByteInAPayloadEndsItsText)
{
    const struct {
        char cmd;
        std::string payload;
        std::vector<std::string> lines;  // line_disp, or menu_line for "M"
    } cases[] = {
        {'T', std::string("disp\n<MAB\0CD\n<MEF\n", 17), {"AB"}},
        {'T', std::string("\0disp\n<MHidden\n", 15), {}},
        {'M', std::string("One\nTw\0o\nThree\n", 15), {"One", "Tw"}},
        {'i', std::string("disp\n<MNum\n<i1\n\0<L\n", 19), {"Num"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(1, c.cmd) + " " + std::to_string(c.payload.size()) + " bytes");
        send(c.cmd, c.payload);
        EXPECT_EQ(conn->text_size, c.payload.size() + 128);
        EXPECT_EQ(std::string(conn->text.get()), c.payload.substr(0, c.payload.find('\0')));
        EXPECT_EQ(drawn(c.cmd == 'M' ? menu_line : line_disp), c.lines);
    }
    // "m" and "S" take their text up to the zero byte too.
    send('m', std::string("12\0"
                          "34",
                          5));
    EXPECT_EQ(std::string(conn->input.get()), "12");
    EXPECT_EQ(conn->input_len, 2);
    send('S', std::string("ALPHABET\0junk", 13));
    EXPECT_EQ(conn->input_method, INPUT_ALPHABET);
    expect_serves_page();
}

}  // namespace
