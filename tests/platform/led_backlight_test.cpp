// SPDX-License-Identifier: GPL-2.0-only
// The keypad backlight on an LED of /sys/class/leds (plain files standing
// for its attributes here): lit at the start, the blinking phase and the
// darkness on the virtual clock, a key lighting it again, every step written
// to the brightness file opened once; an LED that is not there.
#include <cstdio>

#include "board_fixture.h"

namespace {

using board_test::BoardFixture;

class LedBacklight : public BoardFixture {
protected:
    LedBacklight() { app_options = {"--backlight", "led:kbd::backlight"}; }
    void make_led()
    {
        write_file("sys/class/leds/kbd::backlight/max_brightness", "255\n");
        write_file("sys/class/leds/kbd::backlight/brightness", "0\n");
    }
    int brightness() { return number_in(brightness_path_); }
    // The server keeps the file open: its writes land in the file it opened,
    // whatever name that file has now.
    void rename_brightness_file()
    {
        const std::string kept = "sys/class/leds/kbd::backlight/brightness.kept";
        ASSERT_EQ(std::rename(path(brightness_path_).c_str(), path(kept).c_str()), 0);
        brightness_path_ = kept;
    }

private:
    std::string brightness_path_ = "sys/class/leds/kbd::backlight/brightness";
};

TEST_F(LedBacklight, LitBlinkingDarkAndLitAgainByAKey)
{
    make_led();
    start();
    EXPECT_EQ(brightness(), 255);
    EXPECT_EQ(printed_count("backlight led:kbd::backlight: /sys/class/leds/kbd::backlight, lit at 255 (its "
                            "max_brightness), dark at 0"),
              1)
        << printed();
    EXPECT_TRUE(term().requests("gpio").empty()) << "the terminal's GPIO is not used";
    rename_brightness_file();

    // Expiry k of the 5 ms timer, 30 s after the last key, sends dark for odd
    // k, lit for even k, and dark at the 3000th, the last.
    advance(30000);
    EXPECT_EQ(brightness(), 255) << "the blinking starts with the next expiry";
    struct Step {
        long long ms;
        int brightness;
    } steps[] = {{5, 0}, {5, 255}, {5, 0}, {5, 255}, {14970, 255}, {5, 0}, {5, 0}, {1000, 0}, {60000, 0}};
    long long at = 30000;
    for (const Step &s : steps) {
        advance(s.ms);
        at += s.ms;
        EXPECT_EQ(brightness(), s.brightness) << "at " << at << " ms";
    }
    term().key(0x53);
    pump();
    EXPECT_EQ(brightness(), 255);
    EXPECT_EQ(printed_count("backlight led:"), 1) << "opened once";
}

// Not there: said once, the server goes on, and the next key tries again.
TEST_F(LedBacklight, AnLedThatIsNotThereIsSaidOnceAndTriedAgainByTheNextKey)
{
    start();
    const std::string missing =
        "FAILED: backlight led:kbd::backlight: cannot open "
        "/sys/class/leds/kbd::backlight/brightness and max_brightness: No such file or "
        "directory";
    EXPECT_EQ(printed_count(missing), 1) << printed();
    auto client = connect();
    request(*client, 'T', "disp\n<MServing\n");
    term().key(0x53);
    pump();
    EXPECT_EQ(printed_count(missing), 1);

    make_led();
    term().key(0x53);
    pump();
    EXPECT_EQ(brightness(), 255);
    EXPECT_EQ(printed_count("backlight led:kbd::backlight: /sys/class/leds/kbd::backlight, lit"), 1)
        << printed();
}

}  // namespace
