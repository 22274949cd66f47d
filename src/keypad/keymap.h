// Scan codes to logical keys: the keypad map, the timed function layer and
// the hold-key gesture that starts the factory reset.
#pragma once

#include "core/uisvr.h"

extern int fcn_pressed;

// The logical key of a scan code, 0 for none.
unsigned char keycode_morvane(uisvr_rec *server, unsigned char code);
void fcn_pressed_timeout(void *server);
