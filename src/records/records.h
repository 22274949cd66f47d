// SPDX-License-Identifier: GPL-2.0-only
// The server record and the per-client connection record, with the display
// modes and the sizes they are built on: plain data and one-line mode tests,
// so that every layer from the display up may use them. The server record
// lives for the whole process and is reached only as a callback context and
// through each connection's `server` pointer. A connection owns its buffers
// (`text`, `edit`, `input`, the request being read, every queued packet): a
// command frees those it replaces, and uiconn_close() frees the rest with the
// record.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/app.h"

struct uiconn_rec;

struct uisvr_rec {
    int listen_fd;
    int kbd_fd;
    int char_timer;       // 1000 ms, commits a pending multi-tap character
    int backlight_timer;  // 30000 ms, starts the backlight blinking phase
    int scroll_timer;     // 200 ms, menu auto-repeat
    int fcn_timer;        // 1500 ms, ends the function-key layer
    uiconn_rec *focus;    // head of the list: owns the screen and the keys
    uiconn_rec *primary;  // receives the "R" key
};

enum display_mode : int {
    MODE_NONE = 0,
    MODE_MENU = 1,
    MODE_TEXT = 2,
    MODE_INPUT = 4,
    MODE_MASKED_INPUT = 5,
    MODE_FULL_INPUT = 6,
    MODE_FULL_MASKED_INPUT = 7,
    MODE_FULL_TEXT = 8,
};

inline bool mode_is_input(int mode) { return mode >= MODE_INPUT && mode <= MODE_FULL_MASKED_INPUT; }
inline bool mode_is_masked(int mode) { return mode == MODE_MASKED_INPUT || mode == MODE_FULL_MASKED_INPUT; }
inline bool mode_is_full(int mode) { return mode >= MODE_FULL_INPUT && mode <= MODE_FULL_TEXT; }

enum input_method_kind : int { INPUT_DTMF = 1, INPUT_ALPHABET = 2 };

enum : int {
    SCREEN_ROWS = 7,
    SCREEN_COLS = 26,
    INPUT_SIZE = 188,             // the entry buffer; 187 characters and a zero
    REQUEST_HEADER_SIZE = 5,      // command byte and four length digits
    REQUEST_PAYLOAD_SLACK = 128,  // zero bytes after every payload
    REQUEST_READ_SIZE =
        1024  // what one read of a connection takes at most, unless a longer request needs more
};

// Owned, zero-filled heap bytes.
using owned_buffer = std::unique_ptr<char[]>;

// A queued packet: malloc()ed, as the queue's elements are, and freed with it.
struct packet_free {
    void operator()(unsigned char *element) const { std::free(element); }
};
using owned_packet = std::unique_ptr<unsigned char[], packet_free>;

struct uiconn_rec {
    uisvr_rec *server;
    int fd;                                  // -1 once closed
    char screen[SCREEN_ROWS * SCREEN_COLS];  // text-screen cells, row after row
    dataqueue outq;                          // queued packets, see protocol.h
    int mode;                                // display_mode
    owned_buffer text;                       // last page, menu or input screen
    owned_buffer edit;                       // echo of typed input (input screens only)
    int top;                                 // index in text of the text-screen window
    int line_start;                          // index in text marking the selected line
    int cursor;                              // selected screen row from the start, times 26
    uint8_t input_len;
    owned_buffer input;         // INPUT_SIZE bytes
    unsigned char pending_key;  // multi-tap character not yet committed
    int input_method;           // input_method_kind
    int menu_lines;
    uiconn_rec *next;  // next older connection

    // Beyond the terminal's record: what has been read of the requests, and
    // a packet partly written.
    owned_buffer in;           // in_size bytes; allocated at the first read
    int in_size;               // REQUEST_READ_SIZE, or the request at in_start when larger
    int in_start;              // the first byte of the request not yet carried out
    int in_end;                // the end of what has been read
    owned_packet out_element;  // queue element being written
    int out_sent;              // packet bytes of it already written
    bool out_waits;            // the watch asks for writing: a packet waits for room in the socket
    long outq_bytes;           // bytes queued, for the queue bound
    int closing;               // queue bound passed: shut down, closed at its next event
    size_t text_size;          // bytes allocated for text
    size_t edit_size;          // bytes allocated for edit
    bool pending_echoed;       // pending_key is the echo's last character
};
