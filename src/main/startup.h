// SPDX-License-Identifier: GPL-2.0-only
// Start-up: uisvr_init brings every layer up in order. It is the one place
// that knows them all, so it sits above them, with main.
#pragma once

// Builds the server: 0 when ready, -1 when a later step failed (what was
// built before it stays and serves). Ends the process with status 1 when no
// client could be served: no memory for the record, no listening socket, no
// display.
int uisvr_init(void);
