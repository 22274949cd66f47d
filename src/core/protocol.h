// SPDX-License-Identifier: GPL-2.0-only
// The client wire protocol: one type byte, four ASCII decimal length digits,
// the payload. Requests are gathered off a connection's socket; packets are
// built by fill_packet() and queued on the connection's `outq`, written one
// per writable event (the first right after the callback that queued it). A
// queue element is two length bytes (least significant first) followed by the
// packet.
#pragma once

#include "core/uisvr.h"

enum : int {
    PACKET_BUFFER_SIZE = 4096,
    PACKET_MAX_PAYLOAD = 4089,
    OUTQ_LIMIT_BYTES = 1 << 20,  // a connection whose queue passes this is closed
};

enum packet_type : int { PACKET_KEY = 'K', PACKET_INPUT = 'I', PACKET_CHOICE = 'C' };

void uiconn_callback(void *conn, int events);
// What uiconn_process_cmd did.
enum process_result : int {
    PROCESS_CLOSED = -1,     // the connection was closed
    PROCESS_OK = 0,          // carried out, or waiting for the rest
    PROCESS_READ_ERROR = 2,  // a read failed (logged)
};

// Carries out the request at the front of the connection's buffer once it is
// whole; when it is not and may_read, reads once more of it first.
process_result uiconn_process_cmd(uiconn_rec *conn, bool may_read);
// Builds a packet of the low 8 bits of type and the payload string into a new
// 4096-byte buffer. Returns payload length + 5, or -1 (no memory, payload
// longer than 4089).
int fill_packet(int type, const char *payload, char **packet);
// Queues a packet; takes ownership of the buffer (from fill_packet) in every
// case. 0 or -1.
int uiconn_write_to_user(uiconn_rec *conn, char *packet, int len);
void free_dataqueue(uiconn_rec *conn);

// fill_packet() and uiconn_write_to_user() in one: 0 when queued.
int uiconn_send_packet(uiconn_rec *conn, int type, const char *payload);
