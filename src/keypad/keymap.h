// SPDX-License-Identifier: GPL-2.0-only
// Scan codes to logical keys: the keypad map, the timed function layer and
// the hold-key gesture that starts the factory reset.
#pragma once

#include <span>

#include "core/uisvr.h"

// The logical keys the server acts on, by the byte a "K" packet carries. The
// digits are their characters; the other keys that are only forwarded keep
// their characters in the keypad map.
enum logical_key : unsigned char {
    KEY_HASH = '#',              // typed; submits a DTMF entry
    KEY_STAR = '*',              // typed
    KEY_SELECT = 'S',            // submits; on a menu, the choice
    KEY_SUBMIT = 'Y',            // submits
    KEY_DELETE = 'C',            // deletes the last character
    KEY_UNECHOED = 'B',          // an entry key that is never echoed
    KEY_DTMF_SUBMIT = 't',       // submits a DTMF entry, never echoed
    KEY_FCN = 'z',               // the function key: starts the layer
    KEY_FCN_4 = 'M',             // 4 within the function layer
    KEY_PRIMARY = 'R',           // # within the function layer: to the primary connection
    KEY_HOLD = 'h',              // the hold key: held long, the factory reset
    KEY_MENU_UP = 'u',           // menu step up, with auto-repeat
    KEY_MENU_DOWN = 'd',         // menu step down, with auto-repeat
    KEY_MENU_UP_END = 'U',       // ends the auto-repeat
    KEY_MENU_DOWN_END = 'D',     // ends the auto-repeat
    KEY_DELETE_RELEASED = 0xC1,  // release of the delete key
    KEY_DELETE_END = 0xD2,       // the same, from other decoders
};

// The hold key's gesture: let go after more than this many whole seconds of
// the framework's clock (the seconds of press and release compared), it
// starts the factory reset.
enum : int { FACTORY_RESET_HOLD_S = 10 };

enum key_flags : unsigned char {
    HOLD_MARK = 1,   // turns a pending hold-key press into a hold in progress
    ENDS_LAYER = 2,  // returning the layer character ends the layer
};

struct keymap_entry {
    unsigned char code;
    unsigned char key;
    unsigned char layer;  // while fcn_pressed; 0: the key ignores the layer
    unsigned char flags;
    void (*effect)(uisvr_rec *server);
};

// The keypad map, one entry per scan code that means something; read-only.
// The simulator draws its keypad from it.
std::span<const keymap_entry> keymap_entries();

extern int fcn_pressed;

// The logical key of a scan code, 0 for none.
unsigned char keycode_morvane(uisvr_rec *server, unsigned char code);
void fcn_pressed_timeout(void *server);
