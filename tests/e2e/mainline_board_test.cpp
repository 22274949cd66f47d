// SPDX-License-Identifier: GPL-2.0-only
// The real server binary with a mainline board's keypad and keypad
// backlight: one session typed once on the terminal's keypad (scan codes on
// dev/kbd) and once as evdev key events through the built-in key map (a FIFO
// carrying struct input_event), the backlight once the terminal's GPIO and
// once an LED. The client gets the same packets, the display the same
// frame, and the hold key held past ten seconds resets the terminal in both.
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/harness.h"

namespace {

using Packets = std::vector<test::Packet>;

// A key of the session: the evdev key, and the scan codes the terminal's
// keypad sends for its press and its release (0: none).
struct Key {
    unsigned code;
    uint8_t press, release;
};
constexpr Key one{KEY_NUMERIC_1, 0x53, 0}, two{KEY_NUMERIC_2, 0x52, 0}, three{KEY_NUMERIC_3, 0x51, 0};
constexpr Key pound{KEY_NUMERIC_POUND, 0x21, 0}, fcn{KEY_FN, 0x73, 0}, ok{KEY_OK, 0x11, 0x91};
constexpr Key clear{KEY_CLEAR, 0x12, 0x92}, hold{KEY_SETUP, 0x03, 0x83};

struct Outcome {
    Packets packets;
    emu::Frame frame;
    std::vector<std::string> service_requests;
    std::string output;
};

class Session {
public:
    explicit Session(bool evdev) : evdev_(evdev)
    {
        std::vector<std::string> options;
        if (evdev) {
            std::filesystem::create_directories(term_.path("dev/input"));
            mkfifo(term_.path("dev/input/event0").c_str(), 0600);
            events_ = open(term_.path("dev/input/event0").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            std::filesystem::create_directories(term_.path("sys/class/leds/kbd"));
            std::ofstream(term_.path("sys/class/leds/kbd/max_brightness")) << "1\n";
            std::ofstream(term_.path("sys/class/leds/kbd/brightness")) << "0\n";
            options = {"--keypad", "evdev:/dev/input/event0", "--backlight", "led:kbd"};
        }
        server_ = std::make_unique<test::ServerProcess>(term_, options);
        client_ = server_->connect();
        server_->settle();
    }
    ~Session()
    {
        if (events_ >= 0)
            close(events_);
    }

    void send(char cmd, std::string_view payload)
    {
        client_->send(cmd, payload);
        server_->settle();
    }
    void press(const Key &key) { act(key, 1, key.press); }
    void release(const Key &key) { act(key, 0, key.release); }
    void tap(const Key &key)
    {
        press(key);
        release(key);
    }
    void advance(long long ms) { server_->advance(ms); }

    Outcome finish()
    {
        EXPECT_TRUE(test::wait_until([&] { return !term_.service_requests().empty(); })) << server_->output();
        server_->settle();
        return {client_->packets(), term_.panel().frame, term_.service_requests(), server_->output()};
    }
    // The keypad backlight's line as the device holds it.
    int backlight()
    {
        if (!evdev_)
            return term_.backlight().state;
        std::ifstream in(term_.path("sys/class/leds/kbd/brightness"));
        int value = -1;
        in >> value;
        return value;
    }

private:
    void act(const Key &key, int value, uint8_t scan)
    {
        if (evdev_) {
            const input_event events[] = {{{}, EV_KEY, static_cast<__u16>(key.code), value},
                                          {{}, EV_SYN, SYN_REPORT, 0}};
            EXPECT_EQ(write(events_, events, sizeof events), static_cast<ssize_t>(sizeof events));
        } else if (scan) {
            term_.key(scan);
        }
        server_->settle();
    }

    bool evdev_;
    emu::Terminal term_;
    int events_ = -1;
    std::unique_ptr<test::ServerProcess> server_;
    std::unique_ptr<test::Client> client_;
};

Outcome run_session(bool evdev, int &lit_after_blinking, int &lit_after_key)
{
    Session s(evdev);
    s.send('i', "disp\n<MNumber\n<i1\n<M\n");
    for (const Key &key : {one, two, three, pound})
        s.tap(key);
    s.send('i', "disp\n<MName\n<i2\n<M\n");
    s.tap(two);
    s.tap(two);
    s.tap(clear);
    s.tap(fcn);
    s.tap(two);
    s.tap(ok);
    s.advance(46000);
    lit_after_blinking = s.backlight();
    s.press(hold);
    lit_after_key = s.backlight();
    s.advance(11000);
    s.release(hold);
    return s.finish();
}

TEST(MainlineBoard, AnEvdevKeypadAndAnLedGiveTheSessionOfTheTerminalsKeypad)
{
    int terminal_dark = -1, terminal_lit = -1, board_dark = -1, board_lit = -1;
    const Outcome terminal = run_session(false, terminal_dark, terminal_lit);
    const Outcome board = run_session(true, board_dark, board_lit);

    EXPECT_EQ(board.packets, terminal.packets);
    EXPECT_TRUE(board.frame == terminal.frame) << "the last frame";
    EXPECT_EQ(board.service_requests, std::vector<std::string>{"start reboot"});
    EXPECT_EQ(terminal.service_requests, board.service_requests);
    EXPECT_EQ(std::vector<int>({board_dark, board_lit}), std::vector<int>({terminal_dark, terminal_lit}));
    EXPECT_EQ(std::vector<int>({board_dark, board_lit}), std::vector<int>({0, 1}))
        << "dark after the blinking";
    // The session is not empty on either side: the entry, the layer's key, the select key's release.
    for (const test::Packet &p :
         {test::Packet{'I', "123"}, test::Packet{'K', "g"}, test::Packet{'K', "A"}, test::Packet{'K', "h"}})
        EXPECT_NE(std::find(board.packets.begin(), board.packets.end(), p), board.packets.end()) << p;
    EXPECT_NE(board.output.find("factory reset\n"), std::string::npos) << board.output;
}

}  // namespace
