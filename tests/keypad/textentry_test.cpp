// SPDX-License-Identifier: GPL-2.0-only
// Text entry: multi-tap cycles, DTMF and ALPHABET entry with the one-second
// commit, masking (on screen and in the traces), delete and the length limits.
#include <cstring>

#include "keypad/keymap.h"
#include "keypad/textentry.h"
#include "keypad_fixture.h"

namespace {

using namespace keypad_test;
using Packets = std::vector<test::Packet>;

// Each string proposes its own characters in turn and wraps to its first.
TEST(MultiTap, EveryKeyCyclesThroughItsLetters)
{
    const char *const strings[] = {"1",       "0+-",       "2abcABC", "3defDEF",   "4ghiGHI", "5jklJKL",
                                   "6mnoMNO", "7pqrsPQRS", "8tuvTUV", "9wxyzWXYZ", "#@%&",    "*.,!?: "};
    for (const char *letters : strings) {
        auto key = static_cast<unsigned char>(letters[0]);
        std::string proposed;
        unsigned char pending = 0;
        for (size_t press = 0; press <= std::strlen(letters); press++) {
            EXPECT_EQ(same_key(key, pending), press > 0) << letters << " press " << press;
            pending = get_next_char(key, pending);
            proposed += static_cast<char>(pending);
        }
        EXPECT_EQ(proposed, std::string(letters) + letters[0]);
    }
}

TEST(MultiTap, SameKeyAndNextCharEdges)
{
    // clang-format off
    struct {
        unsigned char key, pending;
        int same;
        unsigned char next;
    } cases[] = {
        {'2', 0, 0, '2'},
        {'3', 'a', 0, 'b'},  // another key: no continuation; the next char ignores the key
        {'B', 'B', 1, 'C'},  // the key itself pending continues, through the letter B of key 2
        {'t', 't', 1, 'u'},
        {'8', 't', 1, 'u'},  // key 8 continues a pending 't'
        {'C', 'a', 0, 'b'},  // no string begins with 'C'
        {'9', 'Z', 1, '9'},
        {'#', '&', 1, '#'},
        {'5', '~', 0, 0},    // in no string
    };
    // clang-format on
    for (const auto &c : cases) {
        EXPECT_EQ(same_key(c.key, c.pending), c.same) << c.key << c.pending;
        EXPECT_EQ(get_next_char(c.key, c.pending), c.next) << c.key << c.pending;
    }
}

using TextEntry = ConnectedKeypadTest;

TEST_F(TextEntry, MaskedDtmfEchoesXAndSubmitsOnHash)
{
    input_screen('p', "DTMF");
    type("123");
    EXPECT_EQ(entry(), "123");
    EXPECT_EQ(echo(), "XXX");
    type("#");
    EXPECT_EQ(packets(), (Packets{K('1'), K('2'), K('3'), I("123")}));
    EXPECT_EQ(focus()->input_len, 0);

    std::string traces = out();
    EXPECT_EQ(count_of(traces, "key event 0x**\n"), 4);
    EXPECT_EQ(traces.find("key event 0x5"), std::string::npos);
    EXPECT_NE(traces.find(" Filter the # in dial \n "), std::string::npos);
}

TEST_F(TextEntry, DtmfTakesThirtyTwoDigits)
{
    input_screen('i', "DTMF");
    type(std::string(33, '7'));
    EXPECT_EQ(entry(), std::string(32, '7'));
    EXPECT_EQ(echo(), std::string(32, '7'));
}

TEST_F(TextEntry, DtmfDeleteHeldThenTyping)
{
    input_screen('i', "DTMF");
    type("12C");
    advance(2000);
    key(SCAN_DELETE_RELEASE);
    type("3");
    EXPECT_EQ(entry(), "13");
    EXPECT_EQ(echo(), "13");
}

TEST_F(TextEntry, DeleteOnAnEmptyEntryDoesNothing)
{
    input_screen('i', "ALPHABET");
    type("C");
    EXPECT_EQ(entry(), "");
    EXPECT_EQ(echo(), "");
    type("2C");  // a pending first character cannot be deleted
    EXPECT_EQ(echo(), "2");
    EXPECT_EQ(focus()->pending_key, '2');
}

TEST_F(TextEntry, AlphabetCyclesAndCommitsOneSecondAfterTheLastPress)
{
    input_screen('i', "ALPHABET");
    std::vector<std::string> echoes;
    for (int press = 0; press < 3; press++) {
        type("2");
        echoes.push_back(echo());
        advance(900);
    }
    EXPECT_EQ(echoes, (std::vector<std::string>{"2", "a", "b"}));
    EXPECT_EQ(entry(), "");
    advance(100);
    EXPECT_EQ(entry(), "b");
    EXPECT_EQ(focus()->pending_key, 0);
    EXPECT_EQ(packets(), (Packets{K('2'), K('2'), K('2')}));
    // Each press logs its check point under the function that takes the key.
    const std::string traces = err();
    EXPECT_EQ(count_of(traces, "L3 process_input_key (uisvr:"), 3) << traces;
    EXPECT_EQ(count_of(traces, "): CHECK POINT\n"), 3) << traces;
    EXPECT_EQ(count_of(traces, "process_input_key():"), 3) << traces;
}

TEST_F(TextEntry, AnotherKeyCommitsThePendingOne)
{
    input_screen('i', "ALPHABET");
    type("23");
    EXPECT_EQ(entry(), "2");
    EXPECT_EQ(echo(), "23");
    advance(1000);
    EXPECT_EQ(entry(), "23");
}

TEST_F(TextEntry, MaskedAlphabetShowsThePendingLetterButNoTraceDoes)
{
    input_screen('P', "ALPHABET");
    type("4");
    EXPECT_EQ(echo(), "4");
    type("4");
    EXPECT_EQ(echo(), "g");
    advance(1000);
    EXPECT_EQ(echo(), "X");
    EXPECT_EQ(entry(), "g");
    EXPECT_EQ(packets(), (Packets{K('4'), K('4')}));

    std::string traces = out() + err();
    EXPECT_NE(traces.find("key='*' lastchar='*' same_key=1\n"), std::string::npos);
    EXPECT_NE(traces.find("process_input_key():"), std::string::npos);
    EXPECT_EQ(count_of(traces, ": stext=*\n"), 2);
    for (const char *secret : {"key='4'", "'g'", "stext=4", "stext=g", "key event 0x43"})
        EXPECT_EQ(traces.find(secret), std::string::npos) << secret;
}

TEST_F(TextEntry, StarProposesPunctuationAndWraps)
{
    input_screen('i', "ALPHABET");
    std::string proposed;
    for (int press = 0; press < 8; press++) {
        type("*");
        proposed += echo().back();
    }
    EXPECT_EQ(proposed, "*.,!?: *");
}

// "ab" committed, then a pending letter deleted: the entry keeps "ab" whether
// or not the letter happens to be 'B' or 't'.
TEST_F(TextEntry, DeleteRemovesThePendingLetterOnly)
{
    struct {
        char key;
        int presses;
        unsigned char pending;
    } cases[] = {{'2', 4, 'c'}, {'2', 6, 'B'}, {'8', 2, 't'}};
    for (const auto &c : cases) {
        input_screen('i', "ALPHABET");
        type("22");
        advance(1000);
        type("222");
        advance(1000);
        type(std::string(c.presses, c.key));
        ASSERT_EQ(focus()->pending_key, c.pending);
        type("C");
        EXPECT_EQ(entry(), "ab") << c.pending;
        EXPECT_EQ(echo(), "ab") << c.pending;
        EXPECT_EQ(focus()->pending_key, 0);
    }
}

// An echo buffer with guard bytes around it, put in place of the connection's.
class GuardedEcho {
public:
    GuardedEcho(uiconn_rec *conn, size_t size)
        : conn_(conn), saved_(std::move(conn->edit)), saved_size_(conn->edit_size),
          storage_(size + 2 * GUARD, GUARD_BYTE)
    {
        std::memset(storage_.data() + GUARD, 0, size);
        conn->edit.reset(storage_.data() + GUARD);
        conn->edit_size = size;
    }
    ~GuardedEcho()
    {
        static_cast<void>(conn_->edit.release());
        conn_->edit = std::move(saved_);
        conn_->edit_size = saved_size_;
    }
    bool intact() const
    {
        for (size_t i = 0; i < GUARD; i++)
            if (storage_[i] != GUARD_BYTE || storage_[storage_.size() - 1 - i] != GUARD_BYTE)
                return false;
        return true;
    }

private:
    static constexpr size_t GUARD = 8;
    static constexpr char GUARD_BYTE = 0x5A;
    uiconn_rec *conn_;
    owned_buffer saved_;
    size_t saved_size_;
    std::vector<char> storage_;
};

// 'B' and 't' taken as themselves are pending but not shown; a further press
// moves them on to a letter that is shown. An empty echo has no last
// character to overwrite.
TEST_F(TextEntry, UnechoedKeysNeverWriteOutsideTheEcho)
{
    input_screen('p', "ALPHABET");
    {
        GuardedEcho guard(focus(), 4);
        dispatch('B');
        EXPECT_EQ(echo(), "");
        dispatch('B');
        EXPECT_EQ(focus()->pending_key, 'C');
        EXPECT_EQ(echo(), "C");
        type("S");  // commits and submits
        EXPECT_EQ(echo(), "X");
        dispatch('t');
        dispatch('t');
        EXPECT_EQ(echo(), "Xu");
        type("8");  // key 8 goes on with the cycle of 't'
        EXPECT_EQ(echo(), "Xv");
        type("23");  // the echo is full: the pending '3' is not shown
        EXPECT_EQ(echo(), "XXX");
        type("3");
        EXPECT_EQ(focus()->pending_key, 'd');
        EXPECT_EQ(echo(), "XXX");
        type("S");
        EXPECT_TRUE(guard.intact());
    }
    EXPECT_EQ(packets(),
              (Packets{K('B'), K('B'), I("C"), K('t'), K('t'), K('8'), K('2'), K('3'), K('3'), I("v2d")}));
}

// Whatever a client does to the entry while a letter is on trial, the echo
// shows what is then sent: "m" shows the letter after its text (or drops it
// where it could no longer be committed), and a switch to DTMF takes it as
// typed.
TEST_F(TextEntry, EchoShowsWhatIsSent)
{
    struct act {
        char cmd;  // a request, or 0: keys, '+': the clock moved on by arg ms
        std::string arg;
    };
    const act again{0, "2"};
    const act emptied{'m', ""};
    const act replaced{'m', "xy"};
    const act to_dtmf{'S', "DTMF"};
    // clang-format off
    const struct {
        const char *name;
        char screen;
        std::vector<act> acts;  // after a '2' typed with ALPHABET
        std::string echo;
        std::string sent;
    } cases[] = {
        {"m empty, the same key again", 'i', {emptied, again}, "a", "a"},
        {"m empty, the commit", 'i', {emptied, {'+', "1000"}}, "2", "2"},
        {"m empty, another key", 'i', {emptied, {0, "3"}}, "23", "23"},
        {"m, the same key again", 'i', {replaced, again}, "xya", "xya"},
        {"m, delete", 'i', {replaced, {0, "C"}}, "xy", "xy"},
        {"m empty on a masked screen, the commit", 'p', {emptied, again, {'+', "1000"}}, "X", "a"},
        {"m past what can be committed", 'i', {{'m', std::string(60, 'm')}}, std::string(60, 'm'),
         std::string(60, 'm')},
        {"DTMF, a digit", 'i', {to_dtmf, {0, "5"}}, "25", "25"},
        {"DTMF on a masked screen", 'p', {to_dtmf}, "X", "2"},
        {"B on trial, not shown; m, B again", 'i', {{0, "B"}, replaced, {0, "B"}}, "xyC", "xyC"},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        input_screen(c.screen, "ALPHABET");
        type("2");
        for (const act &a : c.acts) {
            if (a.cmd == 0)
                type(a.arg);
            else if (a.cmd == '+')
                advance(std::stoi(a.arg));
            else
                page(a.cmd, a.arg);
        }
        EXPECT_EQ(echo(), c.echo);
        client->packets();
        page('G', "");
        EXPECT_EQ(packets(), (Packets{I(c.sent)}));
    }
}

TEST_F(TextEntry, TInDtmfSubmitsAndIsReported)
{
    input_screen('i', "DTMF");
    type("12");
    dispatch('t');
    EXPECT_EQ(packets(), (Packets{K('1'), K('2'), I("12"), K('t')}));
    EXPECT_EQ(echo(), "12");  // the client replaces the page
}

TEST_F(TextEntry, DeleteReleaseStopsTheCommit)
{
    for (unsigned char release : {KEY_DELETE_RELEASED, KEY_DELETE_END}) {
        input_screen('i', "ALPHABET");
        type("2");
        dispatch(release);
        advance(5000);
        EXPECT_EQ(focus()->pending_key, '2');
        EXPECT_EQ(entry(), "");
        type("3");
        EXPECT_EQ(entry(), "2");
    }
    EXPECT_EQ(packets(), (Packets{K('2'), K(static_cast<char>(KEY_DELETE_RELEASED)), K('3'), K('2'),
                                  K(static_cast<char>(KEY_DELETE_END)), K('3')}));
}

// ALPHABET takes no key once 48 are committed, so the entry ends at 49; a
// pending character is committed only while the entry is shorter than 60.
TEST_F(TextEntry, AlphabetLimits)
{
    page('i', "disp\n<M" + std::string(47, 'k') + "\n<i2\n");
    page('S', "ALPHABET");
    page('L', "47");
    type("23");
    advance(1000);
    EXPECT_EQ(focus()->input_len, 49);
    type("4");
    EXPECT_EQ(focus()->input_len, 49);
    EXPECT_EQ(focus()->pending_key, 0);
    EXPECT_EQ(entry().substr(47), "23");

    for (int len : {59, 60}) {
        focus()->input_len = static_cast<uint8_t>(len);
        focus()->pending_key = 'x';
        char_input(server());
        EXPECT_EQ(focus()->input_len, 60) << len;
        EXPECT_EQ(focus()->pending_key, len == 59 ? 0 : 'x') << len;
    }
}

}  // namespace
