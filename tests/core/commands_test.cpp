// SPDX-License-Identifier: GPL-2.0-only
// The screen, input and display power commands, sent through the client
// socket to the server running in-process on the virtual clock.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/lcdctl.h"
#include "display/vk_window.h"
#include "power/oled.h"
#include "support/harness.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// An input screen as the server takes it from a page command, 21 characters long. Tests that need
// an entry and its echo start from it, since a text page leaves the connection without an echo
// buffer.
const std::string input_page = "disp\n<MNumber\n<i1\n<L\n";
// Holds both a "disp" and a "notify" part, 43 characters in all, so the buffer sizes expected
// below can be worked out from it: 43 + 128 = 171.
const std::string text_page = "disp\n<LHello\n<MSecond line\nnotify\n<SNotice\n";

// The explicit length keeps zero bytes in a payload. Built from the bare literal, "\x02\x00" would
// end at its second byte and reach the server one byte short.
std::string bytes(const char *data, size_t n) { return std::string(data, n); }

// Each test drives one connected client and looks at the result from the server's side, through
// that client's connection record, the emulated panel's frame counter and picture, and the
// captured trace output.
class Commands : public test::ServerFixture {
protected:
    void SetUp() override
    {
        ServerFixture::SetUp();
        client = connect();
        ASSERT_NE(server()->focus, nullptr);
        // The client that has just connected holds the focus, which is how its record is found.
        // The pointer is borrowed and keeps meaning the first client after second() has moved the
        // focus elsewhere. It must not be used once that client has gone.
        conn = server()->focus;
    }
    // The clients leave first, so that the server frees what their
    // connections own.
    void TearDown() override
    {
        clients.clear();
        client.reset();
        pump();
        ServerFixture::TearDown();
    }
    // A further client; it takes the focus.
    test::Client &second()
    {
        // The vector holds pointers, so the reference returned here stays valid when a later call
        // makes the vector grow. It ends with clients.clear().
        clients.push_back(connect());
        return *clients.back();
    }
    void send(char cmd, std::string_view payload = {}) { request(*client, cmd, payload); }
    uint64_t frames() { return term().panel().frames; }
    // Returns a copy, so a test can keep a picture and compare it with one drawn later.
    emu::Frame frame() { return term().panel().frame; }
    std::string input() { return conn->input ? std::string(conn->input.get()) : "<none>"; }
    std::string edit() { return conn->edit ? std::string(conn->edit.get()) : "<none>"; }

    std::unique_ptr<test::Client> client;
    std::vector<std::unique_ptr<test::Client>> clients;
    uiconn_rec *conn = nullptr;
};

// Looks at the whole buffer. Comparing it as a string would stop at the first zero and miss old
// characters behind it.
bool all_zero(const char *buf, size_t n)
{
    return std::all_of(buf, buf + n, [](char c) { return c == 0; });
}

// A page command and the screen mode it must leave on the connection.
struct PageCase {
    char cmd;
    int mode;
};
// clang-format off
constexpr PageCase page_cases[] = {
    {'T', MODE_TEXT}, {'w', MODE_FULL_TEXT}, {'i', MODE_INPUT},
    {'p', MODE_MASKED_INPUT}, {'I', MODE_FULL_INPUT}, {'P', MODE_FULL_MASKED_INPUT},
};
// clang-format on

TEST_F(Commands, PageCommandsReplaceThePage)
{
    // Every pass first dirties the state a new page has to deal with, so no case depends on what
    // the previous command happened to leave.
    for (const PageCase &c : page_cases) {
        SCOPED_TRACE(std::string("command ") + c.cmd);
        // Typed input, ALPHABET and a moved selection from earlier screens.
        send('i', input_page);
        // The order matters: "m" and "S" need the input screen sent just before them, and the menu
        // comes last because its step is what makes the cursor nonzero.
        send('m', "42");
        send('S', "ALPHABET");
        send('M', "Menu\nOne\nTwo\nThree\n");
        send('t', "1");
        ASSERT_NE(conn->cursor, 0);

        uint64_t before = frames();
        send(c.cmd, text_page);
        EXPECT_EQ(conn->mode, c.mode);
        ASSERT_TRUE(conn->text);
        EXPECT_EQ(std::string(conn->text.get()), text_page);
        // The buffer is larger than the page by a fixed 128 bytes. The echo buffer of an input
        // screen is sized the same way.
        EXPECT_EQ(conn->text_size, text_page.size() + 128);
        EXPECT_EQ(conn->top, 0);
        EXPECT_EQ(conn->line_start, 0);
        EXPECT_EQ(conn->cursor, 0);
        EXPECT_EQ(frames(), before + 1);
        // An input page starts a new entry: both buffers are zeroed over their full size, and the
        // method falls back from ALPHABET to DTMF.
        if (mode_is_input(c.mode)) {
            ASSERT_TRUE(conn->edit);
            EXPECT_EQ(conn->edit_size, text_page.size() + 128);
            EXPECT_TRUE(all_zero(conn->edit.get(), conn->edit_size));
            ASSERT_TRUE(conn->input);
            EXPECT_TRUE(all_zero(conn->input.get(), INPUT_SIZE));
            EXPECT_EQ(conn->input_len, 0);
            EXPECT_EQ(conn->input_method, INPUT_DTMF);
            EXPECT_EQ(conn->pending_key, 0);
        } else {
            // A text page drops the echo but keeps the typed entry, its length and its method. The
            // earlier "42" must therefore still be there.
            EXPECT_FALSE(conn->edit);
            EXPECT_EQ(input(), "42");
            EXPECT_EQ(conn->input_len, 2);
            EXPECT_EQ(conn->input_method, INPUT_ALPHABET);
        }
    }
}

// One screen to draw: the page, then an optional "m" text, then key presses, compared with the
// stored picture called name.
struct GoldenCase {
    const char *name;
    char cmd;
    const char *page;
    const char *echo;  // through "m"
    std::vector<uint8_t> keys;
    const char *edit;  // the echo buffer after the keys; nullptr: not checked
};

TEST_F(Commands, PagesAsDrawn)
{
    // clang-format off
    const GoldenCase cases[] = {
        // First, on the screen as the client found it: no title bar, the typed digits' X over the
        // whole display.
        {"commands_full_masked_input", 'P', "disp\n<MPIN\n<i1\n<L\n", nullptr, {0x53, 0x52, 0x51, 0x43}, "XXXX"},
        {"commands_text_page", 'T', "disp\n<LHello\n<MSecond line\nnotify\n<SNotice\n", nullptr, {}, nullptr},
        {"commands_full_text", 'w', "disp\n<LFull\n<Mscreen page\n", nullptr, {}, nullptr},
        {"commands_input_echo", 'i', "disp\n<MNumber\n<i1\n<L\n", "123", {}, nullptr},
        {"commands_full_input_echo", 'I', "disp\n<MNumber\n<i1\n<L\n", "123", {}, nullptr},
        {"commands_masked_input", 'p', "disp\n<MPIN\n<i1\n<L\n", nullptr, {0x53, 0x52, 0x51}, "XXX"},
        {"commands_menu", 'M', "Title\n<ZOne\n<RTwo\nThree", nullptr, {}, nullptr},
    };
    // clang-format on
    for (const GoldenCase &c : cases) {
        SCOPED_TRACE(c.name);
        send(c.cmd, c.page);
        // A null echo means that no "m" is sent at all, which differs from sending an empty one.
        if (c.echo)
            send('m', c.echo);
        for (uint8_t code : c.keys)
            key(code);
        // Must be read before the text page at the end of the loop, because that page frees the
        // echo buffer.
        if (c.edit) {
            EXPECT_EQ(edit(), c.edit);
        }
        EXPECT_TRUE(test::frame_matches_golden(frame(), c.name));
        send('T', "disp\n<M \nnotify\n<M \n");  // a clean slate for the next: empty band
    }
}

// Masking touches the echo alone. The scan codes 0x53, 0x52 and 0x51 type 1, 2 and 3, and the
// entry keeps those digits while the screen buffer holds an X for each.
TEST_F(Commands, MaskedEntryEchoesX)
{
    send('p', input_page);
    for (uint8_t code : {0x53, 0x52, 0x51})
        key(code);
    EXPECT_EQ(bytes(conn->input.get(), conn->input_len), "123");
    EXPECT_EQ(edit(), "XXX");
}

TEST_F(Commands, MenuSelectsTheFirstItem)
{
    uint64_t before = frames();
    send('M', "Title\nOne\nTwo\nThree");
    EXPECT_EQ(conn->mode, MODE_MENU);
    // Counts the newlines: "Title\nOne\nTwo\nThree" has three, which is also the number of items
    // below the title.
    EXPECT_EQ(conn->menu_lines, 3);
    // The menu keys' counter: they have no scan code, so no key here shows its wrap.
    EXPECT_EQ(menu_item, 1);
    // Offset of "One" in the text: five letters of "Title" and its newline.
    EXPECT_EQ(conn->line_start, 6);
    // The cursor counts screen cells, 26 to a row, so 26 is the start of the second row, right
    // below the title.
    EXPECT_EQ(conn->cursor, 26);
    EXPECT_EQ(frames(), before + 1);
    EXPECT_THAT(output().err(), HasSubstr("window:show_menu:"));
}

TEST_F(Commands, MenuWithoutLineBreakGoesThroughTheOrdinaryRedraw)
{
    // As page markup it is drawn like the same text page.
    send('M', "disp <MHello");
    EXPECT_EQ(conn->line_start, 0);
    EXPECT_EQ(conn->cursor, 0);
    emu::Frame as_menu = frame();
    send('T', "disp <MHello");
    EXPECT_EQ(frame(), as_menu);

    // Not markup: the frame is sent, the picture stays.
    emu::Frame shown = frame();
    // The counter is needed beside the picture: an unchanged picture alone could not tell a frame
    // sent again from no frame at all.
    uint64_t before = frames();
    send('M', "Just one line");
    EXPECT_EQ(frames(), before + 1);
    EXPECT_EQ(frame(), shown);
    EXPECT_EQ(conn->menu_lines, 0);
}

// A page sent without the focus is stored at once but not drawn. When the focused client leaves,
// the focus returns to this connection and the stored page appears without being sent again.
TEST_F(Commands, PageOfAnotherConnectionWaitsForTheFocus)
{
    send('T', "disp\n<MFirst\n");
    test::Client &other = second();
    request(other, 'T', "disp\n<MSecond\n");
    emu::Frame shown = frame();
    uint64_t before = frames();

    send('T', text_page);
    EXPECT_EQ(frames(), before);
    EXPECT_EQ(frame(), shown);
    EXPECT_EQ(std::string(conn->text.get()), text_page);

    other.close();
    // The server has to run once more to notice the closed connection and hand the focus back.
    pump();
    EXPECT_EQ(server()->focus, conn);
    EXPECT_TRUE(test::frame_matches_golden(frame(), "commands_text_page"));
}

// The words run in order, each starting from the method the one before left. "alphabet" leaves
// DTMF and "dtmf" leaves ALPHABET, so the match depends on case.
TEST_F(Commands, SelectInputMethod)
{
    send('i', input_page);
    uint64_t before = frames();
    // clang-format off
    const std::pair<const char *, int> cases[] = {
        {"alphabet", INPUT_DTMF}, {"ALPHABET", INPUT_ALPHABET}, {"ALPHABETS", INPUT_ALPHABET},
        {"dtmf", INPUT_ALPHABET}, {"DTMF", INPUT_DTMF}, {"", INPUT_DTMF},
    };
    // clang-format on
    for (const auto &[word, method] : cases) {
        send('S', word);
        EXPECT_EQ(conn->input_method, method) << '"' << word << '"';
    }
    EXPECT_EQ(frames(), before);

    // Set to ALPHABET first, so that the DTMF expected afterwards can only come from the new page.
    send('S', "ALPHABET");
    send('p', input_page);
    EXPECT_EQ(conn->input_method, INPUT_DTMF);
}

// The number says how many characters to take from the end of the page text. It may be decimal,
// hexadecimal with 0x or octal with a leading 0, so "0xa" and "012" both mean ten and take
// "9876543210".
TEST_F(Commands, PresetInputFromThePage)
{
    const std::string page = "disp\n<MThe current value of this field is\n<i2\n<M\n9876543210";
    // The page is exactly 59 characters long, so "59" takes all of it. "60" must give nothing
    // rather than a clipped 59, which shows that the limit is on the number itself. A shorter page
    // would make the substr offset below wrap around.
    ASSERT_GE(page.size(), 59u);
    // clang-format off
    const std::pair<const char *, std::string> cases[] = {
        {"0", ""}, {"60", ""}, {"abc", ""}, {"-3", ""},
        {"0xa", "9876543210"}, {"012", "9876543210"}, {"3", "210"}, {"59", page.substr(page.size() - 59)},
    };
    // clang-format on
    for (const auto &[number, taken] : cases) {
        SCOPED_TRACE(number);
        // Sending the page again empties the entry, so a refused number cannot pass or fail on the
        // text of the case before it.
        send('i', page);
        uint64_t before = frames();
        send('L', number);
        EXPECT_EQ(conn->input_len, taken.size());
        EXPECT_EQ(bytes(conn->input.get(), taken.size()), taken);
        EXPECT_EQ(frames(), before);
    }
}

// Without the focus the characters are still copied into the entry, "bc" from the end of "abc",
// but input_len stays 0.
TEST_F(Commands, PresetFromAnotherConnectionLeavesItsLengthAlone)
{
    send('i', "disp\n<MValue\n<i1\n<M\nabc");
    second();
    send('L', "2");
    EXPECT_EQ(bytes(conn->input.get(), 2), "bc");
    EXPECT_EQ(conn->input_len, 0);
}

// 20 is within the accepted range, yet "short" has five characters, so all five are taken and the
// length becomes 5.
TEST_F(Commands, PresetIsClippedToTheText)
{
    send('i', "short");
    send('L', "20");
    EXPECT_EQ(conn->input_len, 5);
    EXPECT_EQ(input(), "short");
}

TEST_F(Commands, InputCommandsWithoutAnInputScreenAreIgnored)
{
    // A new connection, then one with a text page, in ALPHABET.
    for (const char *page : {"", "disp\n<MText\n"}) {
        SCOPED_TRACE(page);
        // The empty page stands for sending none, so the first pass runs on a connection that has
        // had no screen yet. ALPHABET matters in the second: on an input screen, "G" would then
        // commit and redraw even with nothing typed.
        if (*page) {
            send('T', page);
            send('S', "ALPHABET");
        }
        uint64_t before = frames();
        send('L', "5");
        send('m', "42");
        send('G');
        EXPECT_FALSE(conn->input);
        EXPECT_FALSE(conn->edit);
        EXPECT_EQ(frames(), before);
    }
    EXPECT_TRUE(client->packets().empty());
}

// Without the focus "m" still changes its own connection's entry and still causes a frame, but
// that frame shows the focused client's page, so the picture does not change.
TEST_F(Commands, ReplaceInputRedrawsWhoeverSendsIt)
{
    send('i', input_page);
    uint64_t before = frames();
    send('m', "42");
    EXPECT_EQ(input(), "42");
    EXPECT_EQ(edit(), "42");
    EXPECT_EQ(conn->input_len, 2);
    EXPECT_EQ(frames(), before + 1);

    test::Client &other = second();
    request(other, 'T', "disp\n<MOther\n");
    emu::Frame others = frame();
    before = frames();
    send('m', "7");
    EXPECT_EQ(input(), "7");
    EXPECT_EQ(frames(), before + 1);
    EXPECT_EQ(frame(), others);
}

TEST_F(Commands, ReplaceInputIsClippedToBothBuffers)
{
    struct Case {
        size_t page_len, payload_len, stored;
    };
    // The echo holds page length + 127 characters, the entry 187.
    const Case cases[] = {{1, 200, 128}, {100, 150, 150}, {100, 187, 187}, {100, 300, 187}};
    // The smaller buffer decides. A page of 1 leaves room for 1 + 127 = 128 echoed characters, so
    // 200 become 128. A page of 100 leaves 227, so there the entry's 187 is the limit and 300
    // become 187.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.payload_len);
        send('i', std::string(c.page_len, 'p'));
        send('m', std::string(c.payload_len, 'a'));
        EXPECT_EQ(conn->input_len, c.stored);
        EXPECT_EQ(input(), std::string(c.stored, 'a'));
        EXPECT_EQ(edit(), std::string(c.stored, 'a'));
    }
}

TEST_F(Commands, ScrollMovesTheSelectionAndAlwaysRedraws)
{
    std::string menu = "Title\n";
    for (int i = 1; i <= 14; i++)
        menu += "L" + std::to_string(i) + "\n";
    // Offset of "L11": 6 for "Title\n", nine lines of three characters from "L1\n" to "L9\n", and
    // four for "L10\n", which makes 37.
    const size_t line11 = 6 + 9 * 3 + 4;
    send('M', menu);

    uint64_t before = frames();
    // The count is read as hexadecimal even without a prefix: "a" is ten steps, from item 1 to
    // item 11. The title has row 0, so item 11 starts at cell 26 * 11.
    send('t', "a");
    EXPECT_EQ(conn->line_start, static_cast<int>(line11));
    EXPECT_EQ(conn->cursor, 26 * 11);
    EXPECT_EQ(frames(), before + 1);

    // None of these counts moves the selection, but each still sends one frame.
    for (const char *nothing : {"0", "ffffffff", "zz"}) {
        before = frames();
        send('t', nothing);
        EXPECT_EQ(conn->line_start, static_cast<int>(line11)) << nothing;
        EXPECT_EQ(frames(), before + 1) << nothing;
    }

    // A huge count ends at the last line at once.
    send('t', "0x7fffffff");
    // The menu ends in a newline, so its last line is the empty one after "L14". It starts at the
    // end of the text, offset 53, on row 15.
    EXPECT_EQ(conn->line_start, static_cast<int>(menu.size()));
    EXPECT_EQ(conn->cursor, 26 * 15);
}

TEST_F(Commands, ScrollWithoutTextJustRedraws)
{
    uint64_t before = frames();
    send('t', "5");
    EXPECT_EQ(frames(), before + 1);
    EXPECT_EQ(conn->cursor, 0);
}

TEST_F(Commands, StatusIcons)
{
    send('T', text_page);
    const std::string trace = "uisvr:uiconn_set_icon:";

    // The first payload byte is the sub-code and the second its value.
    send('B', bytes("\x02\x01", 2));
    send('B', bytes("\x04\x01", 2));
    EXPECT_TRUE(test::frame_matches_golden(frame(), "commands_icons_on"));
    send('B', bytes("\x02\x00", 2));
    send('B', bytes("\x04\x07", 2));
    EXPECT_TRUE(test::frame_matches_golden(frame(), "commands_icons_off"));

    // Too short: the padding reads as zeros, sub-code 0 does nothing.
    emu::Frame shown = frame();
    uint64_t before = frames();
    send('B');
    // An unknown sub-code also sends a frame and leaves the picture alone.
    send('B', bytes("\x09\x01", 2));
    EXPECT_EQ(frames(), before + 2);
    EXPECT_EQ(frame(), shown);
    // Each "B" traces its frame push as file:function:line.
    std::string err = output().err();
    size_t traces = 0;
    for (size_t at = err.find(trace); at != std::string::npos; at = err.find(trace, at + 1)) {
        // Finds where the line number ends, so that the test does not depend on where the traced
        // call stands in its source. At least one digit is required, and the ten characters of ":
        // sync fb\n" must follow directly.
        size_t digits = err.find_first_not_of("0123456789", at + trace.size());
        EXPECT_GT(digits, at + trace.size());
        EXPECT_EQ(err.compare(digits, 10, ": sync fb\n"), 0);
        traces++;
    }
    // One trace for each "B" sent above: two to switch on, two to switch off, and the two without
    // effect.
    EXPECT_EQ(traces, 6u);
}

// The state kept is seen in its trace line and in the next redraw.
TEST_F(Commands, VolumePopupOnAndOff)
{
    send('T', text_page);
    emu::Frame without = frame();

    send('B', bytes("\x03\x03", 2));
    EXPECT_THAT(output().err(), HasSubstr("vol state=3\n"));
    EXPECT_TRUE(test::frame_matches_golden(frame(), "commands_volume_3"));
    // The same page again, which without the kept volume state would paint the popup away.
    send('T', text_page);
    EXPECT_TRUE(test::frame_matches_golden(frame(), "commands_volume_3"));

    // -1 switches it off for later redraws; the popup on screen stays until then.
    emu::Frame with = frame();
    // The value byte is signed: 0xff reads as -1.
    send('B', bytes("\x03\xff", 2));
    EXPECT_THAT(output().err(), HasSubstr("vol state=-1\n"));
    EXPECT_EQ(frame(), with);
    send('T', text_page);
    EXPECT_EQ(frame(), without);
}

TEST_F(Commands, WallpaperShowsWithTheNextFrame)
{
    send('T', text_page);
    uint64_t before = frames();
    send('W');
    EXPECT_EQ(frames(), before);
    // "W" draws but sends no frame. An empty "B" changes nothing of its own and serves here to
    // push what has been drawn.
    send('B');
    EXPECT_TRUE(test::frame_matches_golden(frame(), "commands_wallpaper"));
}

// The title bar's number is the setting as it is at each drawing of the bar,
// by a page or by the wallpaper: the bar is then what the display draws for
// that number.
TEST_F(Commands, TitleBarShowsTheExtensionAsTheSettingsHoldItNow)
{
    constexpr size_t kTitleBytes = SCREEN_WIDTH * 18 * 3;  // the frame's top 18 rows
    const struct {
        const char *extension;  // null: not set
        char cmd;
    } cases[] = {{"4711", 'T'}, {"12", 'W'}, {nullptr, 'i'}, {"", 'T'}, {"99", 'p'}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(1, c.cmd) + " with " + (c.extension ? c.extension : "no setting"));
        if (c.extension)
            term().write_settings({{"SIP_LOCAL_PHONE_NUM", c.extension}});
        else
            term().write_settings({{"UPTIME_COUNTER", "0"}});
        send(c.cmd, input_page);
        // A copy is needed because uisvr_load_title draws into the same buffer. Compared in place,
        // the bar would be matched against itself.
        const std::vector<unsigned char> bar(shadow_fb, shadow_fb + kTitleBytes);
        uisvr_load_title(c.extension);
        EXPECT_TRUE(std::equal(bar.begin(), bar.end(), shadow_fb));
    }
}

// A redraw reads the setting only when it rebuilds the title bar: with a
// settings device that refuses every lookup, only such a redraw says so.
TEST_F(Commands, OnlyARedrawWithTheTitleBarLooksTheSettingUp)
{
    const std::string syscfg = term().path("dev/syscfg");
    // The old entry has to go first, since mkfifo fails on a path that exists.
    ASSERT_EQ(unlink(syscfg.c_str()), 0);
    ASSERT_EQ(mkfifo(syscfg.c_str(), 0644), 0);
    const struct {
        const char *what;
        std::function<void()> redraw;
        bool looks_up;
    } cases[] = {
        {"a text page", [&] { send('T', text_page); }, true},
        {"an input screen", [&] { send('i', input_page); }, true},
        {"the wallpaper", [&] { send('W'); }, true},
        {"a full-screen page", [&] { send('w', text_page); }, false},
        {"a full-screen input screen", [&] { send('I', input_page); }, false},
        {"a menu's step",
         [&] {
             send('M', "Ringtone\nVolume\n");
             send('t', "1");
         },
         false},
        {"a menu shown again as a client leaves",
         [&] {
             // Relies on the menu left by the case before it. The new client takes the focus, and
             // its leaving brings that menu back on the display.
             second();
             clients.clear();
             pump();
         },
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Remembers where the output ends now, so that a message from an earlier case is not
        // counted for this one.
        const size_t seen = output().err().size();
        const uint64_t before = frames();
        c.redraw();
        // Proves that a redraw took place, as a missing message would otherwise mean nothing. The
        // cases that look the setting up are left out because the wallpaper sends no frame of its
        // own.
        if (!c.looks_up) {
            EXPECT_GT(frames(), before) << "a redraw, without the bar";
        }
        EXPECT_EQ(output().err().find("/dev/syscfg", seen) != std::string::npos, c.looks_up);
    }
}

// A submit sends the entry as an "I" packet, redraws once and sets the length to 0. The characters
// stay in both buffers, so it is the length that makes the second "G" do nothing.
TEST_F(Commands, SubmitInput)
{
    send('i', input_page);
    send('m', "42");
    uint64_t before = frames();
    send('G');
    EXPECT_EQ(client->wait_packets(1), (std::vector<test::Packet>{{'I', "42"}}));
    EXPECT_EQ(frames(), before + 1);
    EXPECT_EQ(conn->input_len, 0);
    EXPECT_EQ(input(), "42");
    EXPECT_EQ(edit(), "42");

    before = frames();
    send('G');
    EXPECT_EQ(frames(), before);
    EXPECT_TRUE(client->packets().empty());
}

// Unlike "m", a submit needs the focus. Without it nothing is sent and the entry keeps its length.
TEST_F(Commands, SubmitFromAnotherConnectionIsIgnored)
{
    send('i', input_page);
    send('m', "42");
    second();
    send('G');
    EXPECT_EQ(conn->input_len, 2);
    EXPECT_TRUE(client->packets().empty());
}

TEST_F(Commands, SubmitEmptyEntry)
{
    send('i', input_page);
    uint64_t before = frames();
    send('G');
    EXPECT_EQ(frames(), before);

    // ALPHABET commits first, and the commit redraws.
    send('S', "ALPHABET");
    before = frames();
    send('G');
    EXPECT_EQ(frames(), before + 1);
    EXPECT_TRUE(client->packets().empty());
}

TEST_F(Commands, SubmitCommitsThePendingLetter)
{
    send('i', input_page);
    send('S', "ALPHABET");
    key(0x52);
    // The second press of the same key leaves "a" pending, which is not yet part of the entry. "G"
    // has to commit it before submitting or the packet would lack it.
    key(0x52);
    ASSERT_EQ(conn->pending_key, 'a');
    send('G');
    std::vector<test::Packet> packets = client->wait_packets(3);
    ASSERT_FALSE(packets.empty());
    // Checks the last packet, as the key presses may have sent others before it.
    EXPECT_EQ(packets.back(), (test::Packet{'I', "a"}));
    EXPECT_EQ(conn->pending_key, 0);
    EXPECT_EQ(conn->input_len, 0);
}

// The power requests and frames sent to the display since the last call.
std::vector<std::string> power_requests(emu::Terminal &term)
{
    // Turns the display's log into short strings in the order of arrival, such as "14 17 17 17"
    // for a request with its values or "frame". Other requests are dropped. The log is cleared at
    // the end, so a bare call serves to discard what has piled up.
    std::vector<std::string> out;
    for (const auto &r : term.requests("glcd")) {
        if (r.op == 3) {
            out.push_back("frame");
        } else if (r.request == 14 || r.request == 2) {
            std::string text = std::to_string(r.request);
            for (int32_t v : r.ints())
                text += " " + std::to_string(v);
            out.push_back(text);
        }
    }
    term.clear_requests();
    return out;
}

TEST_F(Commands, DisplayPower)
{
    using strings = std::vector<std::string>;
    // What the server printed on stderr since the last call.
    size_t seen = 0;
    auto err = [&] {
        const std::string all = output().err();
        const std::string fresh = all.substr(seen);
        seen = all.size();
        return fresh;
    };
    term().clear_requests();
    // The words for "o" are accepted in either case, as "LOCK", "unlock" and "Dison" show, but
    // they must match whole: "lockx" and "dis" at the end do nothing.
    send('o', "LOCK");
    EXPECT_THAT(err(), HasSubstr(" !!!!!!!!!! lock=1 !!!!!!!!!!!!!"));
    send('o', "unlock");
    EXPECT_THAT(err(), HasSubstr(" !!!!!!!!!! lock=0 !!!!!!!!!!!!!"));
    EXPECT_EQ(power_requests(term()), strings{});

    // Off keeps the step: still bright, so the countdown's expiry only dims.
    send('o', "disoff");
    EXPECT_EQ(power_requests(term()), (strings{"14 17 17 17", "2 0"}));
    EXPECT_FALSE(term().panel().on);
    advance(30000);
    EXPECT_EQ(power_requests(term()), strings{"14 17 17 17"});
    EXPECT_THAT(err(), HasSubstr(" !!!!!!!!!! lock=0  oled_step=1 !!!!!!!!!!!!!"));

    advance(10000);
    power_requests(term());
    send('o', "Dison");
    EXPECT_EQ(power_requests(term()), (strings{"14 171 74 203", "frame", "14 171 74 203"}));
    // The wake-up restarted the countdown.
    advance(29999);
    EXPECT_EQ(power_requests(term()), strings{});
    advance(1);
    EXPECT_EQ(power_requests(term()), strings{"14 17 17 17"});

    // Discards the expiry's own "lock=0" line, which would otherwise fail the check that no
    // "lock=" is printed.
    err();
    for (const char *word : {"", "lockx", "dis", "off"})
        send('o', word);
    EXPECT_EQ(power_requests(term()), strings{});
    EXPECT_THAT(err(), Not(HasSubstr("lock=")));  // the lock is left as it was
}

TEST_F(Commands, UnknownCommandsKeepTheStreamInStep)
{
    // All four requests go out in one piece. The server must consume the payload of each unknown
    // command by its length, or the leftover bytes would be read as the start of the next request
    // and the final page would be lost.
    client->send_raw(test::frame_request('X', "disp\n<MJunk\n") + test::frame_request('\0', "ab") +
                     test::frame_request('\xff', "") + test::frame_request('T', text_page));
    pump();
    EXPECT_EQ(conn->mode, MODE_TEXT);
    EXPECT_EQ(std::string(conn->text.get()), text_page);
}

}  // namespace
