// SPDX-License-Identifier: GPL-2.0-only
// The scenarios' expectations: packets, frames against PNG files (and the
// difference when they are not equal), the panel, the backlight, the frame
// and reboot counts and log lines.
#include "uisim/scenario_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "emu/child.h"
#include "emu/frame_png.h"
#include "text_escapes.h"
#include "uiclient.h"
#include "uisim/keys.h"
#include "uisim/loop_call.h"
#include "uisim/panel_power.h"
#include "uisim/programs.h"
#include "uisim/settings_entry.h"

namespace uisim::scenario {

std::string packet_text(const uiclient::event &ev)
{
    return std::string(1, static_cast<char>(ev.kind)) + " " + quoted(ev.text);
}

// The first matching packet among those received since the last packet
// expectation; it and those before it are used up.
bool Runner::expect_packet(const std::vector<Token> &args, std::string &error)
{
    if (args[0].text.size() != 1)
        return fail(error, "the packet type is one character (K, I or C)");
    Client *c = client(error);
    if (!c || !settle(error))
        return false;
    char type = args[0].text[0];
    auto matches = [&](const uiclient::event &ev) {
        return static_cast<char>(ev.kind) == type && (args.size() < 2 || ev.text == args[1].text);
    };
    auto deadline = steady::now() + timeout_;
    for (;;) {
        for (auto it = c->pending.begin(); it != c->pending.end(); ++it) {
            if (matches(*it)) {
                c->pending.erase(c->pending.begin(), it + 1);
                return true;
            }
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now());
        std::optional<uiclient::event> ev;
        std::error_code ec;
        if (left.count() > 0)
            ec = c->connection.next_event(ev, left);
        if (ev) {
            c->pending.push_back(*ev);
            continue;
        }
        std::string seen;
        for (const uiclient::event &p : c->pending)
            seen += (seen.empty() ? "" : ", ") + packet_text(p);
        error = "expected the packet " + std::string(1, type) +
                (args.size() > 1 ? " " + quoted(args[1].text) : "") +
                "; received since the last packet expectation: " + (seen.empty() ? "none" : seen) +
                (ec ? " (" + ec.message() + ")" : "");
        return false;
    }
}

// The frame equals the PNG (the path is relative to the scenario) outside
// the areas after "mask". When it does not, the frame seen is written beside
// it as NAME_actual.png and the pixels that differ are marked in
// NAME_diff.png; --update writes the PNG itself, from the frame that stays.
bool Runner::expect_frame(const std::vector<Token> &args, std::string &error)
{
    if (args.size() > 1 && (args[1].text != "mask" || args[1].quoted || args.size() < 3))
        return fail(error, "expect frame FILE or expect frame FILE mask X,Y,W,H ...");
    std::vector<Area> masks;
    for (size_t i = 2; i < args.size(); ++i) {
        std::optional<Area> area = parse_area(args[i].text);
        if (!area)
            return fail(error, "a mask is X,Y,W,H inside the 160 x 128 frame, not " + args[i].text);
        masks.push_back(*area);
    }
    if (!settle(error))
        return false;
    fs::path path = dir_ / args[0].text;
    emu::Terminal &terminal = supervisor_.terminal();
    if (options_.update) {
        // Frames come as the clients draw: the one that stays for a moment is taken.
        auto deadline = steady::now() + timeout_;
        std::unique_lock lock(mutex_);
        for (uint64_t seen = notices_; steady::now() < deadline; seen = notices_)
            if (!noticed_.wait_for(lock, kFrameSettled, [&] { return notices_ != seen; }))
                break;
        lock.unlock();
        if (!emu::write_frame_png(terminal.panel().frame, path.string()))
            return fail(error, "cannot write " + path.string());
        std::printf("wrote %s\n", path.c_str());
        return true;
    }
    emu::Frame expected{};
    if (!emu::read_frame_png(path.string(), expected))
        return fail(error, "cannot read " + path.string() + " (uisim --scenario FILE --update writes it)");
    emu::Frame seen{};
    auto matches = [&] {
        seen = terminal.panel().frame;
        return compare_frames(expected, seen, masks).count == 0;
    };
    if (matches())
        return true;
    const bool done = drawing_done();
    if (done ? matches() : wait_until(matches))
        return true;
    const std::string base = (path.parent_path() / path.stem()).string();
    const fs::path actual = base + "_actual.png", diff = base + "_diff.png";
    bool written = emu::write_frame_png(seen, actual.string()) &&
                   emu::write_frame_png(difference_picture(expected, seen, masks), diff.string());
    failed_pictures_ = {path, actual, diff};
    error = "the frame is not " + args[0].text + ": " +
            difference_text(compare_frames(expected, seen, masks), expected, seen) +
            (written ? "; the frame is in " + actual.string() + ", the differences in " + diff.string()
                     : "; cannot write " + actual.string() + " or " + diff.string()) +
            (done ? " (nothing else draws: the step did not wait for the timeout)" : "");
    return false;
}

bool Runner::expect_panel(const std::vector<Token> &args, std::string &error)
{
    const std::string &want = args[0].text;
    if (want != "on" && want != "off" && want != "bright" && want != "dim")
        return fail(error, "expect panel on, off, bright or dim");
    if (!settle(error))
        return false;
    std::string seen;
    if (wait_until([&] {
            emu::PanelState panel = supervisor_.terminal().panel();
            seen = power_step(panel);
            return want == "on" ? panel.on : seen == want;
        }))
        return true;
    error = "expected the panel " + want + ", seen " + seen;
    return false;
}

// on: lit and not blinking in the last clock step; off: dark; blinking: the
// line was switched at least twice during the last clock step, and no key
// came after it.
bool Runner::expect_backlight(const std::vector<Token> &args, std::string &error)
{
    const std::string &want = args[0].text;
    if (want != "on" && want != "off" && want != "blinking")
        return fail(error, "expect backlight on, off or blinking");
    if (!settle(error))
        return false;
    bool blinking = backlight_changes_ >= 2;
    std::string seen;
    if (wait_until([&] {
            int state = supervisor_.terminal().backlight().state;
            seen = std::string(state == 1   ? "on"
                               : state == 0 ? "off"
                                            : "never set") +
                   (blinking ? ", blinking during the last clock step" : "");
            if (want == "blinking")
                return blinking;
            return want == "on" ? state == 1 && !blinking : state == 0;
        }))
        return true;
    error = "expected the backlight " + want + ", seen " + seen + " (" + std::to_string(backlight_changes_) +
            " requests in it)";
    return false;
}

// "expect frames 12" or "expect frames >=12".
bool Runner::expect_frames(const std::vector<Token> &args, std::string &error)
{
    bool at_least = args[0].text.rfind(">=", 0) == 0;
    auto n = parse_number(args[0].text.substr(at_least ? 2 : 0), 0, 1LL << 62);
    if (!n)
        return fail(error, "expect frames N or >=N");
    if (!settle(error))
        return false;
    uint64_t seen = 0;
    if (wait_until([&] {
            seen = supervisor_.terminal().panel().frames;
            return at_least ? seen >= static_cast<uint64_t>(*n) : seen == static_cast<uint64_t>(*n);
        }))
        return true;
    error = "expected " + args[0].text + " frames, seen " + std::to_string(seen);
    return false;
}

bool Runner::expect_reboots(const std::vector<Token> &args, std::string &error)
{
    auto n = parse_number(args[0].text, 0, 1 << 30);
    if (!n)
        return fail(error, "expect reboots N");
    int seen = -1;
    if (wait_until([&] {
            auto status = loop([this] { return supervisor_.status(); });
            seen = status ? status->reboots : -1;
            return status && seen == *n && status->server_pid > 0;
        }))
        return settle(error);  // the new server is up once it answers on its clock socket
    error = "expected " + std::to_string(*n) + " reboots, seen " + std::to_string(seen);
    return false;
}

// A line of the server's or a started program's output, or of uisim's
// notices, holds the text; the lines up to it are used up.
bool Runner::expect_log(const std::vector<Token> &args, std::string &error)
{
    const std::string &text = args[0].text;
    if (!settle(error))
        return false;
    bool found = wait_until([&] {
        std::lock_guard guard(mutex_);
        for (size_t i = log_checked_; i < log_.size(); ++i) {
            if (log_[i].find(text) != std::string::npos) {
                log_checked_ = i + 1;
                return true;
            }
        }
        return false;
    });
    if (!found)
        error = "no log line with " + quoted(text) + " since the last log expectation";
    return found;
}

}  // namespace uisim::scenario
