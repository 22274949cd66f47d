// SPDX-License-Identifier: GPL-2.0-only
// The connection list and the server's life: new connections, closing one,
// the clean exit and the redraw every part asks for. The records themselves
// are in records/records.h, the start-up in main/startup.h.
#pragma once

#include "records/records.h"

void uisvr_listen_callback(void *server, int events);
void uisvr_new_connection(uisvr_rec *server, int sock);
void uiconn_close(uiconn_rec *conn);
// SIGTERM, SIGINT: logs "stopping: SIGTERM" (or SIGINT), stops accepting,
// removes the socket file, closes every connection and ends the loop, leaving
// the display as it is.
void uisvr_terminate(void *server, int signal);
// Redraws the focus connection's page. Only while focus is non-null.
void uisvr_update_screen(uisvr_rec *server);
// The extension number of the title bar: the setting "SIP_LOCAL_PHONE_NUM"
// read now, for every drawing of the bar, so that a changed number shows at
// the next one; null when it is not set. The string is the settings lookup's
// and lasts until the next lookup.
const char *uisvr_title_extension(void);
