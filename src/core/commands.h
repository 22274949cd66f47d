// SPDX-License-Identifier: GPL-2.0-only
// The screen commands clients send: one table, byte to handler. A handler
// either keeps the payload (as the connection's new `text`) or frees it.
#pragma once

#include "core/uisvr.h"

// Carries out one complete request. payload holds length bytes followed by at
// least 128 zero bytes; ownership passes to the command.
void uiconn_do_command(uiconn_rec *conn, unsigned char cmd, owned_buffer payload, int length);
