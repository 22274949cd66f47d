// SPDX-License-Identifier: GPL-2.0-only
// Command payloads as clients may get them wrong: "B" shorter or longer than
// its two bytes, "L", "m", "t" and "G" on connections without the buffers
// they work on, numbers out of range, "m" longer than the entry or the echo
// buffer, unknown keywords and command bytes.
#include <cstring>
#include <functional>

#include "core/lcdctl.h"
#include "display/vk_window.h"
#include "support/bad_input.h"

namespace {

using namespace badinput_test;

const std::string text_page = "disp\n<MText\n";
// The echo buffer is the page length plus 128, here 3 + 128 = 131 bytes, which leaves 130
// characters and the closing zero. The page is this short so that the echo, not the entry, sets
// the limit for "m".
const std::string short_input = "<i1";  // an input screen whose echo buffer is 131 bytes
// 82 characters long. That makes the echo buffer 210 bytes, more than the 187 characters of the
// entry, and it keeps the text from clipping a preset of 59 or 60, so "L 60" yields 0 because of
// the number alone.
const std::string long_input =
    "disp\n<MA prompt long enough for the whole entry buffer\n<i1\n<L\n" + std::string(20, '\n');

// Gives the row where a huge "t" has to stop; the check multiplies it by SCREEN_COLS because the
// cursor counts cells, not rows.
int text_rows(const uiconn_rec &c) { return line_count(c.text.get()); }
// A missing buffer counts as length 0, so a check on it fails with a message instead of reading
// through a null pointer.
size_t length(const owned_buffer &b) { return b ? std::strlen(b.get()) : 0; }

class CommandPayloads : public BadInput {};

TEST_F(CommandPayloads, PayloadsOutOfShapeAreIgnoredOrClipped)
{
    using setup = std::vector<std::pair<char, std::string>>;
    // clang-format off
    const struct {
        const char *name;
        // Sent in order ahead of the command under test; the frames and traces they cause are not
        // counted.
        setup before;
        char cmd;
        std::string payload;
        int frames;  // frames the command pushes
        std::function<void(const uiconn_rec &)> check;
        // A row that leaves this out gets nullptr and its trace is not looked at, whereas ""
        // demands that no volume line appears.
        const char *volume = nullptr;  // the volume state's trace line, "" none (it stays off)
    } cases[] = {
        {"B without payload: sub-code 0", {}, 'B', "", 1, [](const uiconn_rec &) {}, ""},
        {"B of one byte: the value is the zero after it", {}, 'B', "\x03", 1, [](const uiconn_rec &) {},
         "vol state=0\n"},
        {"B longer than two bytes", {}, 'B', "\x03\xff" + std::string(100, '\x05'), 1, [](const uiconn_rec &) {},
         "vol state=-1\n"},
        {"B with an unknown sub-code", {}, 'B', "\xff\x01", 1, [](const uiconn_rec &) {}},
        {"L before any page", {}, 'L', "5", 0, [](const uiconn_rec &c) { EXPECT_EQ(c.input, nullptr); }},
        {"L on a text page", {{'T', text_page}}, 'L', "5", 0,
         [](const uiconn_rec &c) { EXPECT_EQ(c.input, nullptr); }},
        {"L beyond the text: the whole text", {{'i', short_input}}, 'L', "59", 0,
         [](const uiconn_rec &c) {
             EXPECT_EQ(c.input_len, 3);
             EXPECT_EQ(std::string(c.input.get()), short_input);
         }},
        {"L 0x3b: 59 characters", {{'i', long_input}}, 'L', "0x3b", 0,
         [](const uiconn_rec &c) { EXPECT_EQ(c.input_len, 59); }},
        {"L 60", {{'i', long_input}}, 'L', "60", 0, [](const uiconn_rec &c) { EXPECT_EQ(c.input_len, 0); }},
        {"L -1", {{'i', long_input}}, 'L', "-1", 0, [](const uiconn_rec &c) { EXPECT_EQ(c.input_len, 0); }},
        {"L past the range of long", {{'i', long_input}}, 'L', "99999999999999999999999", 0,
         [](const uiconn_rec &c) { EXPECT_EQ(c.input_len, 0); }},
        {"m on a text page", {{'T', text_page}}, 'm', "123", 0,
         [](const uiconn_rec &c) { EXPECT_EQ(c.input, nullptr); }},
        {"m longer than the entry: 187 characters", {{'i', long_input}}, 'm', std::string(300, '7'), 1,
         [](const uiconn_rec &c) {
             // The echo could take 209 characters here, so the entry's 187 is the lower limit, and
             // both buffers are cut to that same length.
             EXPECT_EQ(c.input_len, 187);
             EXPECT_EQ(length(c.input), 187u);
             EXPECT_EQ(length(c.edit), 187u);
         }},
        {"m longer than the echo buffer: 130 characters", {{'i', short_input}}, 'm', std::string(300, '7'), 1,
         [](const uiconn_rec &c) {
             EXPECT_EQ(c.input_len, 130);
             EXPECT_EQ(length(c.input), 130u);
             EXPECT_EQ(length(c.edit), 130u);
         }},
        {"t before any page", {}, 't', "5", 1, [](const uiconn_rec &c) { EXPECT_EQ(c.cursor, 0); }},
        {"t 7fffffff on a menu: to its last line", {{'M', "One\nTwo\nThree\n"}}, 't', "7fffffff", 1,
         [](const uiconn_rec &c) { EXPECT_EQ(c.cursor, SCREEN_COLS * text_rows(c)); }},
        {"t ffffffff: negative, no step", {{'M', "One\nTwo\nThree\n"}}, 't', "ffffffff", 1,
         [](const uiconn_rec &c) { EXPECT_EQ(c.cursor, SCREEN_COLS); }},
        {"t -5: negative, no step", {{'M', "One\nTwo\nThree\n"}}, 't', "-5", 1,
         [](const uiconn_rec &c) { EXPECT_EQ(c.cursor, SCREEN_COLS); }},
        {"G on a text page", {{'T', text_page}}, 'G', "", 0, [](const uiconn_rec &) {}},
        {"G with nothing typed", {{'i', long_input}}, 'G', "", 0, [](const uiconn_rec &) {}},
        {"S in lower case", {{'i', long_input}}, 'S', "alphabet", 0,
         [](const uiconn_rec &c) { EXPECT_EQ(c.input_method, INPUT_DTMF); }},
        {"o with an unknown word", {}, 'o', "lockdown", 0, [](const uiconn_rec &) {}},
        {"command byte 0 with binary payload", {}, '\0', std::string("\0\xff\n<i", 5), 0, [](const uiconn_rec &) {}},
        {"command byte 0xff with 9999 bytes", {}, '\xff', std::string(9999, '\0'), 0, [](const uiconn_rec &) {}},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        open_client();
        for (const auto &[cmd, payload] : c.before)
            send(cmd, payload);
        // Both marks are taken after the setup commands, so the differences below belong to the
        // tested command alone.
        const uint64_t before = frames();
        const size_t err_before = err().size();
        send(c.cmd, c.payload);
        EXPECT_EQ(frames(), before + c.frames);
        c.check(*conn);
        if (c.volume) {
            const std::string traced = err().substr(err_before);
            // For "" the bare prefix is searched, so a volume line with any value is found and
            // fails the row.
            const std::string expected = *c.volume ? c.volume : "vol state=";
            // Compares two truth values: whether the line was found and whether the row wants one.
            EXPECT_EQ(traced.find(expected) != std::string::npos, *c.volume != '\0') << traced;
        }
        EXPECT_TRUE(client->packets().empty()) << "no command but \"G\" answers, and it had nothing to send";
        // Comes after the checks, so its own frame and trace fall outside this row's counts.
        // Without it, a volume state set by one row would still hold when later rows draw.
        send('B', "\x03\xff");  // the volume popup off again
    }
    EXPECT_EQ(server()->focus, conn) << "no connection was closed";
    expect_serves_page();
}

}  // namespace
