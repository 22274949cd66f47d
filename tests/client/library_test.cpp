// SPDX-License-Identifier: GPL-2.0-only
// The client library against a fake server socket: the exact bytes of every
// call, the reader on packets in any pieces, and the errors.
#include <cerrno>
#include <functional>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "uiclient.h"

namespace {

// A listening socket in a fresh directory and the one connection it accepted.
class FakeServer {
public:
    FakeServer()
    {
        // mkdtemp replaces the X's in place, so the template has to be a writable array. The
        // directory is new for each fixture, so tests running side by side do not meet on one
        // socket path.
        char dir[] = "/tmp/uictestXXXXXX";
        if (!mkdtemp(dir))
            throw std::runtime_error("mkdtemp failed");
        dir_ = dir;
        path = dir_ + "/sock";
        listen_fd_ = test::listen_unix(path, 4);
        if (listen_fd_ < 0)
            throw std::runtime_error("cannot listen on " + path);
    }
    ~FakeServer()
    {
        // The order counts: rmdir removes only an empty directory, so the socket file goes first.
        close_peer();
        ::close(listen_fd_);
        ::unlink(path.c_str());
        ::rmdir(dir_.c_str());
    }

    void accept()
    {
        // Dropping the old peer first lets a test reconnect the client and take the new connection
        // with the same object.
        close_peer();
        peer_ = ::accept(listen_fd_, nullptr, nullptr);
    }
    void close_peer()
    {
        if (peer_ >= 0)
            ::close(peer_);
        // Back to -1, so that a second call does nothing: accept() and the destructor call this
        // even after a test has closed the peer itself.
        peer_ = -1;
    }
    void write(std::string_view bytes)
    {
        // A short write fails too. The ASSERT leaves only this function; the calling test goes on.
        ASSERT_EQ(::write(peer_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    // Exactly n bytes, or what came within five seconds.
    std::string read(size_t n)
    {
        std::string got;
        char buf[16384];
        pollfd p{peer_, POLLIN, 0};
        // The five seconds start anew for each piece, so they bound the silence between pieces and
        // not the whole read.
        while (got.size() < n && ::poll(&p, 1, 5000) > 0) {
            // Bytes past n stay in the socket, where the next read() or nothing_more() finds them.
            const ssize_t r = ::read(peer_, buf, std::min(sizeof buf, n - got.size()));
            // At the end of the stream poll keeps reporting the socket as readable, so without
            // this break the loop would spin.
            if (r <= 0)
                break;
            got.append(buf, size_t(r));
        }
        return got;
    }
    bool nothing_more()
    {
        // No waiting: only what has already arrived counts. A closed connection is readable as
        // well, so true also means that the client still holds it open.
        pollfd p{peer_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

    std::string path;

private:
    std::string dir_;
    int listen_fd_ = -1;
    int peer_ = -1;
};

class Library : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A Unix connect succeeds once it is queued on the listening socket, so one thread can
        // connect first and accept afterwards; the other way round accept() would block.
        ASSERT_FALSE(client.connect(server.path));
        server.accept();
    }
    FakeServer server;
    uiclient::client client;
};

using ui = uiclient::client;
using call = std::function<std::error_code(ui &)>;

TEST_F(Library, EveryCallSendsItsFramedRequest)
{
    using namespace std::string_literals;
    const std::string long_page(9999, 'x');
    const struct {
        const char *name;
        call send;
        std::string bytes;
    } cases[] = {
        {"text_page", [](ui &c) { return c.text_page("disp\n<MHi\n"); }, "T0010disp\n<MHi\n"},
        {"full_text_page", [](ui &c) { return c.full_text_page("disp\n"); }, "w0005disp\n"},
        {"menu", [](ui &c) { return c.menu("Title\nOne"); }, "M0009Title\nOne"},
        {"input_screen", [](ui &c) { return c.input_screen("<i1\n"); }, "i0004<i1\n"},
        {"masked_input", [](ui &c) { return c.masked_input("p"); }, "p0001p"},
        {"full_input", [](ui &c) { return c.full_input("f"); }, "I0001f"},
        {"full_masked_input", [](ui &c) { return c.full_masked_input("fm"); }, "P0002fm"},
        {"method alphabet", [](ui &c) { return c.set_input_method(uiclient::input_method::alphabet); },
         "S0008ALPHABET"},
        {"method dtmf", [](ui &c) { return c.set_input_method(uiclient::input_method::dtmf); }, "S0004DTMF"},
        {"preset", [](ui &c) { return c.preset_input(10); }, "L000210"},
        {"set_input", [](ui &c) { return c.set_input("123"); }, "m0003123"},
        {"scroll 10 in hexadecimal", [](ui &c) { return c.scroll(10); }, "t0001a"},
        {"scroll 255", [](ui &c) { return c.scroll(255); }, "t0002ff"},
        {"scroll 0", [](ui &c) { return c.scroll(0); }, "t00010"},
        {"mute on", [](ui &c) { return c.set_icon(uiclient::status_icon::mute, true); }, "B0002\x02\x01"s},
        {"call pending off", [](ui &c) { return c.set_icon(uiclient::status_icon::call_pending, false); },
         "B0002\x04\x00"s},
        {"volume 3", [](ui &c) { return c.set_volume(3); }, "B0002\x03\x03"s},
        {"volume 0", [](ui &c) { return c.set_volume(0); }, "B0002\x03\x00"s},
        {"volume off", [](ui &c) { return c.set_volume(uiclient::volume_off); }, "B0002\x03\xff"s},
        {"volume 255", [](ui &c) { return c.set_volume(255); }, "B0002\x03\xff"s},
        {"wallpaper", [](ui &c) { return c.wallpaper(); }, "W0000"},
        {"lock", [](ui &c) { return c.display(uiclient::display_power::lock); }, "o0004lock"},
        {"unlock", [](ui &c) { return c.display(uiclient::display_power::unlock); }, "o0006unlock"},
        {"on", [](ui &c) { return c.display(uiclient::display_power::on); }, "o0005dison"},
        {"off", [](ui &c) { return c.display(uiclient::display_power::off); }, "o0006disoff"},
        {"submit", [](ui &c) { return c.submit(); }, "G0000"},
        {"raw", [](ui &c) { return c.send('X', "a\0b"s); }, "X0003a\0b"s},
        {"batch", [](ui &c) { return c.send_batch("T0001aG0000"); }, "T0001aG0000"},
        // Composites: the second request only where it changes something.
        {"menu on line 1", [](ui &c) { return c.menu("Title\nOne\nTwo", 1); }, "M0013Title\nOne\nTwo"},
        {"menu on line 2", [](ui &c) { return c.menu("Title\nOne\nTwo", 2); }, "M0013Title\nOne\nTwot00011"},
        {"menu past a line of 28", [](ui &c) { return c.menu("T\n" + std::string(28, 'x') + "\nEnd", 2); },
         "M0034T\n" + std::string(28, 'x') + "\nEndt00012"},
        {"highlighted menu",
         [](ui &c) {
             return c.menu("Settings", {"One", "Two", "Three"}, 2);
         },
         "M0030Settings\n<ZOne\n<R<ZTwo\n<ZThreet00011"},
        {"input alphabet", [](ui &c) { return c.input_screen("<i1\n", uiclient::input_method::alphabet); },
         "i0004<i1\nS0008ALPHABET"},
        {"masked dtmf", [](ui &c) { return c.masked_input("p", uiclient::input_method::dtmf); },
         "p0001pS0004DTMF"},
        {"full alphabet", [](ui &c) { return c.full_input("f", uiclient::input_method::alphabet); },
         "I0001fS0008ALPHABET"},
        {"full masked alphabet",
         [](ui &c) { return c.full_masked_input("fm", uiclient::input_method::alphabet); },
         "P0002fmS0008ALPHABET"},
        {"empty page", [](ui &c) { return c.text_page(""); }, "T0000"},
        {"longest payload", [&](ui &c) { return c.text_page(long_page); }, "T9999" + long_page},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_FALSE(tc.send(client));
        EXPECT_EQ(server.read(tc.bytes.size()), tc.bytes);
    }
    EXPECT_TRUE(server.nothing_more());
}

TEST_F(Library, RefusesWhatItCannotSend)
{
    EXPECT_EQ(client.text_page(std::string(10000, 'x')), uiclient::errc::payload_too_long);
    EXPECT_EQ(client.preset_input(0), uiclient::errc::bad_argument);
    EXPECT_EQ(client.preset_input(60), uiclient::errc::bad_argument);
    EXPECT_EQ(client.set_volume(256), uiclient::errc::bad_argument);
    EXPECT_EQ(client.set_volume(-129), uiclient::errc::bad_argument);
    // A selection the text has no line for; the server reads a text up to its first zero byte.
    using namespace std::string_literals;
    for (const auto &[text, selection] : std::vector<std::pair<std::string, int>>{{"Title\nOne\nTwo", 0},
                                                                                  {"Title\nOne\nTwo", 3},
                                                                                  {"No line to select", 1},
                                                                                  {"T\nOne\0\nTwo"s, 2}}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(client.menu(text, selection), uiclient::errc::bad_argument);
    }
    EXPECT_EQ(client.menu("Title", {"One"}, 2), uiclient::errc::bad_argument);
    EXPECT_EQ(client.input_screen(std::string(10000, 'x'), uiclient::input_method::alphabet),
              uiclient::errc::payload_too_long);
    EXPECT_TRUE(server.nothing_more());

    client.close();
    EXPECT_EQ(client.submit(), uiclient::errc::not_connected);
    EXPECT_EQ(client.connect(server.path + ".missing"), std::errc::no_such_file_or_directory);
    EXPECT_EQ(client.connect("/tmp/" + std::string(200, 'x')), std::errc::filename_too_long);
}

TEST_F(Library, EventsSplitAtEveryByteBoundary)
{
    using namespace std::string_literals;
    const std::string stream = "K00015I0003123C00012K0001\xc1I0000C00010"s;
    // Offsets just past each packet, five header bytes plus the payload: K00015 ends at 6,
    // I0003123 takes 8 more and ends at 14, I0000 goes from 26 to 31.
    const std::vector<size_t> packet_ends = {6, 14, 20, 26, 31, 37};

    std::vector<uiclient::event> events;
    for (size_t i = 0; i < stream.size(); ++i) {
        server.write(stream.substr(i, 1));
        ASSERT_FALSE(client.read_events(events));
        // After byte i the client has i + 1 bytes: at i = 13 it has 14, the ends 6 and 14 are
        // reached, and events, which grows from call to call, must hold two.
        const auto whole =
            std::count_if(packet_ends.begin(), packet_ends.end(), [&](size_t end) { return end <= i + 1; });
        ASSERT_EQ(events.size(), size_t(whole)) << "after byte " << i;
    }
    using uiclient::event_kind;
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0].kind, event_kind::key);
    EXPECT_EQ(events[0].key, '5');
    EXPECT_EQ(events[1].kind, event_kind::input);
    EXPECT_EQ(events[1].text, "123");
    EXPECT_EQ(events[2].kind, event_kind::choice);
    EXPECT_EQ(events[2].choice, 2);
    // A key above 0x7f must come out as 193; a sign-extended byte would give -63.
    EXPECT_EQ(events[3].key, 0xc1);
    EXPECT_EQ(events[4].kind, event_kind::input);
    EXPECT_EQ(events[4].text, "");
    EXPECT_EQ(events[5].choice, 0);
}

TEST_F(Library, NextEventHandsOutSeveralPacketsOfOneReadThenTheClose)
{
    // K0001S, C00013 and I00042000 in one write; in the last, 0004 is the length and 2000 the
    // text.
    server.write("K0001SC00013I00042000");
    // What was written before the close is still delivered, so the client gets the three events
    // first and the close on the fourth call.
    server.close_peer();

    std::optional<uiclient::event> ev;
    ASSERT_FALSE(client.next_event(ev, std::chrono::seconds(5)));
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->key, 'S');
    ASSERT_FALSE(client.next_event(ev, std::chrono::seconds(5)));
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->choice, 3);
    ASSERT_FALSE(client.next_event(ev, std::chrono::seconds(5)));
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->text, "2000");

    const std::error_code ec = client.next_event(ev, std::chrono::seconds(5));
    EXPECT_EQ(ec, uiclient::errc::disconnected);
    EXPECT_EQ(ec.message(), "the server closed the connection");
    EXPECT_FALSE(ev);
    // The client remembers how the connection ended: a later send reports disconnected, not the
    // not_connected of a client closed by its own side.
    EXPECT_EQ(client.text_page("x"), uiclient::errc::disconnected);
}

TEST_F(Library, FinishWaitsForTheServerToClose)
{
    ASSERT_FALSE(client.text_page("x"));
    // The server keeps its end open here, so the wait has to run out.
    EXPECT_EQ(client.finish(std::chrono::milliseconds(20)), std::errc::timed_out);
    EXPECT_EQ(server.read(100), "T0001x") << "then the end of the stream";
    EXPECT_FALSE(client.connected());

    ASSERT_FALSE(client.connect(server.path));
    server.accept();
    // An event that nobody reads must not keep finish() from seeing the close behind it.
    server.write("K0001S");
    server.close_peer();
    EXPECT_FALSE(client.finish());
}

TEST_F(Library, NextEventTimesOutEmpty)
{
    server.write("K00");  // a packet that never completes
    std::optional<uiclient::event> ev;
    // Running out of time is no error: the call succeeds and ev stays empty, with a zero timeout
    // as with a short one.
    EXPECT_FALSE(client.next_event(ev, std::chrono::milliseconds(0)));
    EXPECT_FALSE(ev);
    EXPECT_FALSE(client.next_event(ev, std::chrono::milliseconds(20)));
    EXPECT_FALSE(ev);
}

TEST_F(Library, MalformedPacketsAreReported)
{
    // In turn: an unknown type, a letter in the length, a key of two bytes, a negative choice and
    // a choice that is no number.
    for (const char *bytes : {"X0001a", "K00a1x", "K00022x", "C0002-1", "C0001x"}) {
        SCOPED_TRACE(bytes);
        // A new parser for each case, so no bytes are left over from the one before.
        uiclient::event_parser parser;
        parser.feed(bytes);
        std::error_code ec;
        EXPECT_FALSE(parser.next(ec));
        EXPECT_EQ(ec, uiclient::errc::bad_packet);
    }
    server.write("Z0000");
    std::vector<uiclient::event> events;
    EXPECT_EQ(client.read_events(events), uiclient::errc::bad_packet);
}

// frame_request replaces what its string held; append_request gathers a batch.
// Neither touches the string when the payload is too long.
TEST(Framing, FrameReplacesAppendGathers)
{
    std::string out = "old";
    ASSERT_FALSE(uiclient::frame_request('T', "a", out));
    EXPECT_EQ(out, "T0001a");
    ASSERT_FALSE(uiclient::append_request('G', "", out));
    ASSERT_FALSE(uiclient::append_request('t', "1", out));
    EXPECT_EQ(out, "T0001aG0000t00011");
    const std::string too_long(uiclient::max_payload + 1, 'x');
    EXPECT_EQ(uiclient::append_request('T', too_long, out), uiclient::errc::payload_too_long);
    EXPECT_EQ(uiclient::frame_request('T', too_long, out), uiclient::errc::payload_too_long);
    EXPECT_EQ(out, "T0001aG0000t00011");
}

TEST(SocketPath, UnderARoot)
{
    EXPECT_EQ(uiclient::socket_path(), "/tmp/uisvr.0");
    EXPECT_EQ(uiclient::socket_path("/"), "/tmp/uisvr.0");
    // The slash at the end of the root must not be doubled.
    EXPECT_EQ(uiclient::socket_path("/tmp/r1/"), "/tmp/r1/tmp/uisvr.0");
}

TEST(SocketPath, AddressHoldsThePathAndItsTerminatingZero)
{
    sockaddr_un address;
    const std::string longest(sizeof address.sun_path - 1, 'x');
    ASSERT_TRUE(uiclient::unix_address(longest, address));
    EXPECT_EQ(address.sun_family, AF_UNIX);
    EXPECT_EQ(std::string(address.sun_path), longest);
    EXPECT_FALSE(uiclient::unix_address(longest + "x", address));
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_FALSE(uiclient::unix_address("", address));
    EXPECT_EQ(errno, EINVAL);
}

// Programs built against the highlight parameter still get what they asked for.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string deprecated_highlight() { return uiclient::menu_text("Settings", {"One", "Two"}, 2); }
#pragma GCC diagnostic pop

TEST(Markup, BuildersWriteWhatTheServerParses)
{
    using uiclient::page;
    const struct {
        std::string built;
        std::string want;
    } cases[] = {
        {page().line("Number").edit_line().notify("# to call").str(),
         "disp\n<MNumber\n<i1\n<M\nnotify\n<S# to call\n"},
        {page().line("Name:").line("").edit_line("> ").str(), "disp\n<MName:\n<M \n<i2\n<M> \n"},
        // The first line cannot carry the echo, and text cannot add lines of its own.
        {page().edit_line("x").line(std::string("a\nb\0c", 5)).str(), "disp\n<Mx\n<Ma b c\n"},
        {page().notify("").str(), "disp\nnotify\n<S \n"},
        {uiclient::menu_text("Settings", {"One", "Two"}), "Settings\n<ZOne\n<ZTwo"},
        {deprecated_highlight(), "Settings\n<ZOne\n<R<ZTwo"},
        {uiclient::menu_text("Empty", {}), "Empty"},
    };
    for (const auto &tc : cases)
        EXPECT_EQ(tc.built, tc.want);
}

}  // namespace
