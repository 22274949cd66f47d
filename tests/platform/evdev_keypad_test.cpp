// SPDX-License-Identifier: GPL-2.0-only
// The keypad on an evdev device (a FIFO carrying struct input_event here):
// the key map's scan codes reach the server one by one as from /dev/kbd, and
// nothing the map does not give wakes it; a device found by name; a device
// that is not there at the start or goes away, while the rest goes on.
#include <sys/stat.h>

#include <gmock/gmock.h>

#include "board_fixture.h"

namespace {

using board_test::BoardFixture;
using ::testing::HasSubstr;
using Events = std::vector<input_event>;

class EvdevKeypad : public BoardFixture {
protected:
    EvdevKeypad() { app_options = {"--keypad", "evdev:/dev/input/event0"}; }

    size_t gpio_requests() { return term().requests("gpio").size(); }

    // The scan codes the server read since the last call, from its trace.
    std::string keys_read()
    {
        std::fflush(nullptr);
        const std::string out = output().out();
        std::string keys;
        for (size_t at = out.find("key event 0x", seen_); at != std::string::npos;
             at = out.find("key event 0x", at + 1))
            keys += (keys.empty() ? "" : " ") + out.substr(at + 12, 2);
        seen_ = out.size();
        return keys;
    }

private:
    size_t seen_ = 0;
};

Events join(std::initializer_list<Events> parts)
{
    Events all;
    for (const Events &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Each key event of the map is one byte of /dev/kbd: the server reads it
// (its trace says so) and the backlight is woken once for it. Keys outside
// the map, the kernel's reports, its repeats and what a dropped report left
// make nothing readable: no wake-up, no read.
TEST_F(EvdevKeypad, TheMapsKeysAreTheTerminalsScanCodesAndNothingElseWakesTheServer)
{
    const int device = make_event_fifo("dev/input/event0");
    start();
    auto client = connect();
    keys_read();
    struct Case {
        const char *name;
        Events events;
        const char *keys;
    } cases[] = {
        {"a dial key: its press only", join({key_event(KEY_NUMERIC_1, 1), key_event(KEY_NUMERIC_1, 0)}),
         "53"},
        {"select: press and release", join({key_event(KEY_ENTER, 1), key_event(KEY_ENTER, 0)}), "11 91"},
        {"the hold key, from a PC", join({key_event(KEY_H, 1), key_event(KEY_H, 0)}), "03 83"},
        {"a key the map has not", join({key_event(KEY_F1, 1), key_event(KEY_F1, 0)}), ""},
        {"a report alone", {event(EV_SYN, SYN_REPORT, 0)}, ""},
        {"the kernel's repeat", join({key_event(KEY_1, 2), key_event(KEY_1, 2)}), ""},
        {"a scan code event before the key",
         {event(EV_MSC, MSC_SCAN, 0x1e), event(EV_KEY, KEY_5, 1), event(EV_SYN, SYN_REPORT, 0)},
         "42"},
        {"a dropped report",
         {event(EV_SYN, SYN_DROPPED, 0), event(EV_KEY, KEY_2, 1), event(EV_SYN, SYN_REPORT, 0),
          event(EV_KEY, KEY_3, 1), event(EV_SYN, SYN_REPORT, 0)},
         "51"},
        {"keys of one report, in order",
         {event(EV_KEY, KEY_7, 1), event(EV_KEY, KEY_KPASTERISK, 1), event(EV_SYN, SYN_REPORT, 0)},
         "33 23"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = gpio_requests();
        send_events(device, c.events);
        const std::string keys = keys_read();
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(gpio_requests() - before, (keys.size() + 1) / 3) << "one wake-up per scan code";
    }
}

// An event that comes in two writes is one key.
TEST_F(EvdevKeypad, AnEventInPartsIsOneKey)
{
    const int device = make_event_fifo("dev/input/event0");
    start();
    const Events press = key_event(KEY_9, 1);
    const auto *bytes = reinterpret_cast<const char *>(press.data());
    const size_t half = sizeof(input_event) / 2;
    ASSERT_EQ(write(device, bytes, half), static_cast<ssize_t>(half));
    pump();
    EXPECT_EQ(keys_read(), "");
    const size_t rest = press.size() * sizeof(input_event) - half;
    ASSERT_EQ(write(device, bytes + half, rest), static_cast<ssize_t>(rest));
    pump();
    EXPECT_EQ(keys_read(), "31");
}

// A typed entry comes back to the client as from the terminal's keypad.
TEST_F(EvdevKeypad, AClientGetsTheKeysAndTheEntry)
{
    const int device = make_event_fifo("dev/input/event0");
    start();
    auto client = connect();
    request(*client, 'i', "disp\n<MNumber\n<i1\n<M\n");
    for (unsigned key : {KEY_NUMERIC_1, KEY_KP2, KEY_3, KEY_NUMERIC_POUND})
        send_events(device, join({key_event(key, 1), key_event(key, 0)}));
    EXPECT_EQ(client->packets(),
              (std::vector<test::Packet>{{'K', "1"}, {'K', "2"}, {'K', "3"}, {'I', "123"}}));
}

TEST_F(EvdevKeypad, TheStartSaysWhatWasFound)
{
    make_event_fifo("dev/input/event0");
    start();
    EXPECT_EQ(
        printed_count("keypad evdev:/dev/input/event0: /dev/input/event0: no name nor keys to tell (not an "
                      "evdev device): read as input events"),
        1)
        << printed();
}

// Not there at the start: said once, looked for every second, and the rest
// of the start goes on (the backlight lit, the display's power steps). The
// keys come with the device.
TEST_F(EvdevKeypad, ADeviceNotThereAtTheStartIsLookedForWhileTheRestGoesOn)
{
    start();
    const std::string missing = "FAILED: keypad evdev:/dev/input/event0: /dev/input/event0: No such file or "
                                "directory: looking for it every 1000 ms";
    EXPECT_EQ(printed_count(missing), 1) << printed();
    EXPECT_EQ(printed_count("UI sever initialize failed"), 0);
    EXPECT_EQ(gpio_requests(), 1u) << "the backlight is lit at the start";
    auto client = connect();
    request(*client, 'T', "disp\n<MServing\n");
    advance(3000);
    EXPECT_EQ(printed_count(missing), 1) << "said once";

    const int device = make_event_fifo("dev/input/event0");
    advance(1000);
    EXPECT_EQ(printed_count("keypad evdev:/dev/input/event0: /dev/input/event0 found:"), 1) << printed();
    keys_read();
    send_events(device, key_event(KEY_0, 1));
    EXPECT_EQ(keys_read(), "22");
    advance(30000);
    EXPECT_THAT(printed(), HasSubstr("oled_step=1")) << "the display's power steps run";
}

// Gone (the FIFO's writer leaves as a device is unplugged): said once, the
// server is not disturbed (no end of file of its keypad), and the keys come
// back with the device.
TEST_F(EvdevKeypad, ADeviceThatGoesAwayIsLookedForAndItsKeysComeBack)
{
    int device = make_event_fifo("dev/input/event0");
    start();
    auto client = connect();
    release_event_fifo(device);
    pump();
    EXPECT_EQ(printed_count(
                  "FAILED: keypad evdev:/dev/input/event0: /dev/input/event0: end of file: looking for it "
                  "every 1000 ms"),
              1)
        << printed();
    EXPECT_EQ(printed_count("end of file on /dev/kbd"), 0);
    request(*client, 'T', "disp\n<MStill serving\n");
    EXPECT_EQ(server()->focus->mode, MODE_TEXT);

    device = hold_event_fifo("dev/input/event0");
    advance(1000);
    EXPECT_EQ(printed_count("/dev/input/event0 found"), 1) << printed();
    keys_read();
    send_events(device, key_event(KEY_NUMERIC_STAR, 1));
    EXPECT_EQ(keys_read(), "23");
}

// A character device that is no input event device is refused, never read.
TEST_F(EvdevKeypad, ACharacterDeviceThatIsNoInputDeviceIsRefused)
{
    std::filesystem::create_directories(path("dev/input"));
    ASSERT_EQ(symlink("/dev/zero", path("dev/input/event0").c_str()), 0);
    start();
    EXPECT_EQ(
        printed_count("FAILED: keypad evdev:/dev/input/event0: /dev/input/event0: not an input event device: "
                      "looking for it every 1000 ms"),
        1)
        << printed();
    advance(2000);
    EXPECT_EQ(keys_read(), "");
}

class EvdevKeypadByName : public EvdevKeypad {
protected:
    EvdevKeypadByName() { app_options = {"--keypad", "name:gpio-keys", "--keymap", keymap_.path + "/map"}; }
    void SetUp() override
    {
        std::ofstream(keymap_.path + "/map") << "BTN_0 0x53\nBTN_1 0x03 0x83\n";
        EvdevKeypad::SetUp();
    }
    test::TempDir keymap_;
};

// The device of that name, the lowest eventN of them, through its own map.
TEST_F(EvdevKeypadByName, TheDeviceIsFoundByItsNameAndReadThroughTheMapGiven)
{
    write_file("sys/class/input/event1/device/name", "AT keyboard\n");
    write_file("sys/class/input/event7/device/name", "gpio-keys\n");
    write_file("sys/class/input/event4/device/name", "gpio-keys\n");
    write_file("sys/class/input/mouse0/device/name", "gpio-keys\n");
    make_event_fifo("dev/input/event1");
    make_event_fifo("dev/input/event7");
    const int device = make_event_fifo("dev/input/event4");
    start();
    EXPECT_EQ(printed_count("keypad name:gpio-keys: /dev/input/event4:"), 1) << printed();
    keys_read();
    send_events(device,
                join({key_event(BTN_0, 1), key_event(BTN_1, 1), key_event(BTN_1, 0), key_event(KEY_1, 1)}));
    EXPECT_EQ(keys_read(), "53 03 83");
}

TEST_F(EvdevKeypadByName, ANameNoDeviceHasIsSaid)
{
    write_file("sys/class/input/event1/device/name", "AT keyboard\n");
    start();
    EXPECT_EQ(
        printed_count("FAILED: keypad name:gpio-keys: no input device of that name in /sys/class/input: "
                      "looking for it every 1000 ms"),
        1)
        << printed();
}

}  // namespace
