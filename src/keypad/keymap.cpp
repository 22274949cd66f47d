// SPDX-License-Identifier: GPL-2.0-only
// The keypad map: scan codes to logical keys, with the timed function layer
// and the hold key whose long press starts the factory reset.
#include "keypad/keymap.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <sys/time.h>

#include "core/factory_reset.h"
#include "platform/app.h"

enum : int { FCN_TIMER_COUNT = 2 };

int fcn_pressed;

namespace {

// Hold flags: a dial key after a hold-key press turns hld_start into
// hld_inprogress. They only feed the trace of scan code 0x01.
int hld_start;
int hld_inprogress;
// Last press and last release of the hold key, on the framework's monotonic
// clock: a wall-clock step must never turn a short press into a reset.
timeval tv1;
timeval tv2;
// Whether tv1 holds a press not yet matched by a release. A release without
// one (the key was already down when the server started) measures nothing.
bool hold_pressed;

void end_layer(uisvr_rec *server)
{
    fcn_pressed = 0;
    stop_timer(server->fcn_timer);
}

void print_hold_flags(uisvr_rec *)
{
    trace_printf(TRACE_OUT, "hld_start %d, hld_progress %d\n", hld_start, hld_inprogress);
}

void clear_hold_in_progress(uisvr_rec *) { hld_inprogress = 0; }

void hold_key_pressed(uisvr_rec *)
{
    hld_start = !hld_start;
    app_gettime(&tv1);
    hold_pressed = true;
    trace_printf(TRACE_OUT, "tv1.tv_sec %d\n", static_cast<int>(tv1.tv_sec));
}

// More than ten whole seconds between press and release: the factory reset.
void hold_key_released(uisvr_rec *)
{
    app_gettime(&tv2);
    trace_printf(TRACE_OUT, "tv2.tv_sec %d, tv1.tv_sec %d\n", static_cast<int>(tv2.tv_sec),
                 static_cast<int>(tv1.tv_sec));
    bool measured = hold_pressed;
    hold_pressed = false;
    if (measured && tv2.tv_sec - tv1.tv_sec > FACTORY_RESET_HOLD_S) {
        trace_printf(TRACE_OUT, "factory reset\n");
        reset_syscfg();
        return;
    }
    trace_printf(TRACE_OUT, "time is not enough\n");
    tv1 = tv2;
}

// A second FCN press within the period starts the 1.5 s anew.
void fcn_key_pressed(uisvr_rec *server)
{
    trace_printf(TRACE_OUT, "fcn pressed\n");
    if (fcn_pressed)
        stop_timer(server->fcn_timer);
    start_timer(server->fcn_timer, FCN_TIMER_COUNT);
    fcn_pressed = 1;
}

// Rows 0 to 7 are presses (high nibble row, low nibble column); bit 7 marks a
// release, of which only five mean anything.
constexpr keymap_entry keymap[] = {
    {0x01, KEY_UNECHOED, 0, 0, print_hold_flags},
    {0x02, KEY_SUBMIT, 0, 0, nullptr},
    {0x03, KEY_HOLD, 0, 0, hold_key_pressed},
    {0x11, KEY_SELECT, 0, 0, clear_hold_in_progress},
    {0x12, KEY_DELETE, 0, 0, nullptr},
    {0x13, 'V', 0, 0, nullptr},
    {0x21, KEY_HASH, KEY_PRIMARY, HOLD_MARK, nullptr},
    {0x22, '0', 'y', HOLD_MARK, nullptr},
    {0x23, KEY_STAR, KEY_STAR, HOLD_MARK, nullptr},
    {0x31, '9', 'p', HOLD_MARK, nullptr},
    {0x32, '8', 'a', HOLD_MARK, nullptr},
    {0x33, '7', 'q', HOLD_MARK, nullptr},
    {0x41, '6', 'E', HOLD_MARK | ENDS_LAYER, nullptr},
    {0x42, '5', 'L', HOLD_MARK, nullptr},
    {0x43, '4', KEY_FCN_4, HOLD_MARK | ENDS_LAYER, nullptr},
    {0x51, '3', 's', HOLD_MARK | ENDS_LAYER, nullptr},
    {0x52, '2', 'g', HOLD_MARK, nullptr},
    {0x53, '1', 'G', HOLD_MARK, nullptr},
    {0x61, 'W', 0, 0, nullptr},
    {0x62, 'w', 0, 0, nullptr},
    {0x71, 'r', 0, 0, nullptr},
    {0x72, 'l', 0, 0, nullptr},
    {0x73, KEY_FCN, 0, 0, fcn_key_pressed},
    {0x81, 'b', 0, 0, nullptr},
    {0x82, 'Z', 0, 0, nullptr},
    {0x83, 0, 0, 0, hold_key_released},
    {0x91, 'A', 0, 0, nullptr},
    {0x92, KEY_DELETE_RELEASED, 0, 0, nullptr},
};

}  // namespace

std::span<const keymap_entry> keymap_entries() { return keymap; }

unsigned char keycode_morvane(uisvr_rec *server, unsigned char code)
{
    const keymap_entry *entry = std::find_if(std::begin(keymap), std::end(keymap),
                                             [code](const keymap_entry &e) { return e.code == code; });
    if (entry == std::end(keymap))
        return 0;
    if ((entry->flags & HOLD_MARK) && hld_start) {
        hld_inprogress = 1;
        hld_start = 0;
    }
    if (entry->effect)
        entry->effect(server);
    if (fcn_pressed && entry->layer) {
        if (entry->flags & ENDS_LAYER)
            end_layer(server);
        return entry->layer;
    }
    return entry->key;
}

void fcn_pressed_timeout(void *context)
{
    trace_printf(TRACE_OUT, "fcn pressed timeout\n");
    end_layer(static_cast<uisvr_rec *>(context));
}
