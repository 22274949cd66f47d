// SPDX-License-Identifier: GPL-2.0-only
// The protocol tap (--debug protocol): one JSON record for every connection
// opened or closed, request carried out, packet queued and packet written,
// sent to the framework's tap channel (docs/tap.md gives the format). The tap
// owns only its table of connection numbers and peers. Off, each hook costs
// one test of tap_active. Whatever a connection showing a masked input screen
// sends or is sent appears as '*' only.
#pragma once

#include "records/records.h"

extern bool tap_active;

// From uisvr_init: the tap is on when the framework has its channel.
void tap_start(void);

void tap_record_open(const uiconn_rec *conn);
void tap_record_close(const uiconn_rec *conn);
void tap_record_request(const uiconn_rec *conn, unsigned char cmd, const char *payload, int length);
void tap_record_packet(const uiconn_rec *conn, const unsigned char *packet, int length);
void tap_record_written(const uiconn_rec *conn, unsigned char type, int length);

// The hooks at the points where the server does what they report.
inline void tap_connection_opened(const uiconn_rec *conn)
{
    if (tap_active)
        tap_record_open(conn);
}

inline void tap_connection_closed(const uiconn_rec *conn)
{
    if (tap_active)
        tap_record_close(conn);
}

// Before the request is carried out, so that what it queues comes after it.
inline void tap_request(const uiconn_rec *conn, unsigned char cmd, const char *payload, int length)
{
    if (tap_active)
        tap_record_request(conn, cmd, payload, length);
}

// packet: the type byte, four length digits and the payload, length bytes in all.
inline void tap_packet(const uiconn_rec *conn, const unsigned char *packet, int length)
{
    if (tap_active)
        tap_record_packet(conn, packet, length);
}

// After the last byte of a packet went to the client's socket: the queue
// that is left. length: the packet's payload.
inline void tap_packet_written(const uiconn_rec *conn, unsigned char type, int length)
{
    if (tap_active)
        tap_record_written(conn, type, length);
}
