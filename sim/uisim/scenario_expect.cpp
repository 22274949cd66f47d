// SPDX-License-Identifier: GPL-2.0-only
// The scenarios' expectations: packets, frames against PNG files (and the
// difference when they are not equal), the panel, the backlight, the frame
// and reboot counts and log lines; and the negative ones, that no packet,
// no new frame or no log line came during a span of virtual time.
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

std::string Runner::where() const { return place_.file + ":" + std::to_string(step_->line); }

// The frame seen and its differences from the expected one in the output
// folder as BASE_actual.png and BASE_diff.png, and the expected frame as
// BASE_before.png when it has no file, for the report too; the end of the
// failure's message, which says where they are.
std::string Runner::keep_failed_frame(const std::string &base, fs::path expected_file,
                                      const emu::Frame &expected, const emu::Frame &seen,
                                      const std::vector<Area> &masks)
{
    std::string error;
    const std::optional<fs::path> folder = run_.out_folder(place_.sub, error);
    if (!folder)
        return "; " + error;
    const bool before = expected_file.empty();
    if (before)
        expected_file = *folder / (base + "_before.png");
    const fs::path actual = *folder / (base + "_actual.png"), diff = *folder / (base + "_diff.png");
    const bool written = (!before || emu::write_frame_png(expected, expected_file.string())) &&
                         emu::write_frame_png(seen, actual.string()) &&
                         emu::write_frame_png(difference_picture(expected, seen, masks), diff.string());
    if (!written)
        return "; cannot write " + actual.string() + " or " + diff.string();
    failed_pictures_ = {expected_file, actual, diff};
    return (before ? "; the frame before is in " + expected_file.string() + ", the frame after in "
                   : "; the frame is in ") +
           actual.string() + ", the differences in " + diff.string();
}

// --update: the frame that stays is written as the PNG, once in a run. A
// second step that would write the same file with another frame (outside
// both steps' masks) fails and leaves the first one.
bool Runner::update_frame(const fs::path &path, const std::string &name, const std::vector<Area> &masks,
                          std::string &error)
{
    // Frames come as the clients draw: the one that stays for a moment is taken.
    {
        auto deadline = steady::now() + timeout_;
        std::unique_lock lock(mutex_);
        for (uint64_t seen = notices_; steady::now() < deadline; seen = notices_)
            if (!noticed_.wait_for(lock, kFrameSettled, [&] { return notices_ != seen; }))
                break;
    }
    const emu::Frame frame = supervisor_.terminal().panel().frame;
    std::error_code ec;
    const fs::path key = fs::weakly_canonical(path, ec);
    auto [earlier, first] = run_.updated.try_emplace(ec ? path : key, UpdatedFrame{frame, masks, where()});
    if (!first) {
        std::vector<Area> both = masks;
        both.insert(both.end(), earlier->second.masks.begin(), earlier->second.masks.end());
        const FrameDifference d = compare_frames(earlier->second.frame, frame, both);
        if (d.count == 0)
            return true;
        return fail(error,
                    name + " was written in this run by " + earlier->second.step +
                        " from another frame than this step's (" + where() +
                        "), and is not written twice: " + difference_text(d, earlier->second.frame, frame) +
                        keep_failed_frame(path.stem().string(), path, earlier->second.frame, frame, both));
    }
    if (!emu::write_frame_png(frame, path.string()))
        return fail(error, "cannot write " + path.string());
    std::printf("wrote %s\n", path.c_str());
    return true;
}

// The frame equals the PNG (the path is relative to the scenario) outside
// the areas after "mask". When it does not, the frame seen is written to the
// output folder as NAME_actual.png and the pixels that differ are marked in
// NAME_diff.png; --update writes the PNG itself.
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
    if (options_.update)
        return update_frame(path, args[0].text, masks, error);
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
    error = "the frame is not " + args[0].text + ": " +
            difference_text(compare_frames(expected, seen, masks), expected, seen) +
            keep_failed_frame(path.stem().string(), path, expected, seen, masks) +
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
        for (size_t i = log_checked_; i < output_.size(); ++i) {
            if (output_[i].source != Source::tap && output_[i].text.find(text) != std::string::npos) {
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

// A negative expectation's span, "for MS": the clock moves by MS of virtual
// time (not at all for 0), the server carries out what fell due, and the
// programs of the scenario answer it until they are idle again, their
// requests carried out. seen: came() held then.
bool Runner::watch_span(const Token &keyword, const Token &span, const std::function<bool()> &came,
                        bool &seen, std::string &error)
{
    const std::optional<long long> ms =
        keyword.text == "for" && !keyword.quoted ? parse_number(span.text, 0, 1LL << 40) : std::nullopt;
    if (!ms)
        return fail(error, "a negative expectation ends in \"for MS\": the milliseconds of virtual time it "
                           "watches, not " +
                               keyword.text + " " + span.text);
    if ((*ms > 0 && !clock_step(*ms, error)) || !settle(error) || !wait_idle(error) || !settle(error))
        return false;
    seen = came();
    return true;
}

// The current client received no packet since the last packet expectation,
// before the span or during it.
bool Runner::expect_no_packet(const std::vector<Token> &args, std::string &error)
{
    Client *c = client(error);
    if (!c || !settle(error))
        return false;
    bool seen = false;
    if (!watch_span(
            args[0], args[1],
            [&] {
                std::vector<uiclient::event> got;
                c->connection.read_events(got);
                c->pending.insert(c->pending.end(), got.begin(), got.end());
                return !c->pending.empty();
            },
            seen, error))
        return false;
    std::string text;
    for (const uiclient::event &ev : c->pending)
        text += (text.empty() ? "" : ", ") + packet_text(ev);
    return !seen || fail(error, "expected no packet for " + args[1].text +
                                    " ms; received since the last packet expectation: " + text);
}

// The picture at the end of the span is the one at its start.
bool Runner::expect_frame_unchanged(const std::vector<Token> &args, std::string &error)
{
    if (!settle(error))
        return false;
    const emu::PanelState before = supervisor_.terminal().panel();
    emu::PanelState after;
    bool seen = false;
    if (!watch_span(
            args[0], args[1],
            [&] {
                after = supervisor_.terminal().panel();
                return after.frame != before.frame;
            },
            seen, error))
        return false;
    if (!seen)
        return true;
    const uint64_t written = after.frames - before.frames;
    return fail(
        error,
        "expected the frame unchanged for " + args[1].text + " ms; it changed (" + std::to_string(written) +
            (written == 1 ? " frame" : " frames") + " written): " +
            difference_text(compare_frames(before.frame, after.frame, {}), before.frame, after.frame) +
            keep_failed_frame("line-" + std::to_string(step_->line), {}, before.frame, after.frame, {}));
}

// No line of output (the server's, a program's, uisim's) holding the text
// since the last log expectation, before the span or during it.
bool Runner::expect_no_log(const std::vector<Token> &args, std::string &error)
{
    const std::string &text = args[0].text;
    if (!settle(error))
        return false;
    const size_t from = log_checked_;
    std::string found;
    bool seen = false;
    if (!watch_span(
            args[1], args[2],
            [&] {
                std::lock_guard guard(mutex_);
                for (size_t i = from; i < output_.size(); ++i)
                    if (output_[i].source != Source::tap && output_[i].text.find(text) != std::string::npos) {
                        found = output_[i].text;
                        return true;
                    }
                return false;
            },
            seen, error))
        return false;
    return !seen || fail(error, "expected no log line with " + quoted(text) + " for " + args[2].text +
                                    " ms; seen: " + found);
}

}  // namespace uisim::scenario
