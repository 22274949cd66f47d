// SPDX-License-Identifier: GPL-2.0-only
// Page markup through show_string() and menu text through show_menu(), with
// and without an edit text, drawn into the fixed windows and shadow_fb (the
// display is opened once; its frames then go to /dev/null).
//
// Input: one control byte (bit 0: full screen; bit 1: show_menu instead of
// show_string), then the text; a zero byte ends it, and what follows up to
// the next zero byte is the edit text. Without a zero byte there is no edit
// text (null). Text and edit text sit in heap buffers of their exact size.
//
// After each input the line tables must hold what a table can: lengths of 0
// to 63 with the terminator at the length, and a notification band of at
// most eight lines.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "display/font.h"
#include "display/markup.h"
#include "display/window.h"
#include "harness.h"

namespace {

constexpr int kMaxNotifyHeight = LINE_TABLE_SIZE * 13 + 2;
// The title bar's number, as the emulated terminal's settings hold it.
constexpr char kExtension[] = "2000";

// A zero-terminated copy in a buffer of exactly its size.
std::unique_ptr<char[]> exact_string(std::string_view s)
{
    auto copy = std::make_unique<char[]>(s.size() + 1);
    memcpy(copy.get(), s.data(), s.size());
    copy[s.size()] = '\0';
    return copy;
}

void check_table(const line_rec *table, const char *name)
{
    for (int k = 0; k < LINE_TABLE_SIZE; ++k) {
        const line_rec &line = table[k];
        if (line.len < 0 || line.len > LINE_CHARS || line.chars[line.len] != '\0') {
            fprintf(stderr, "%s[%d]: len %d does not fit the line\n", name, k, line.len);
            abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::start_display();
    fuzz::Input in(data, size);
    const uint8_t control = in.byte();
    const std::string_view rest = in.rest();

    const size_t text_end = rest.find('\0');
    const auto text = exact_string(rest.substr(0, text_end));
    std::unique_ptr<char[]> edit;
    if (text_end != std::string_view::npos) {
        const std::string_view after = rest.substr(text_end + 1);
        edit = exact_string(after.substr(0, after.find('\0')));
    }

    const int full = control & 1;
    if (control & 2)
        show_menu(text.get(), edit.get());
    else
        show_string(text.get(), edit.get(), full, kExtension);

    check_table(line_disp, "line_disp");
    check_table(line_notify, "line_notify");
    check_table(menu_line, "menu_line");
    if (notify_height < 0 || notify_height > kMaxNotifyHeight) {
        fprintf(stderr, "notify_height %d out of range\n", notify_height);
        abort();
    }
    return 0;
}
