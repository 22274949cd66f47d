// SPDX-License-Identifier: GPL-2.0-only
// The request stream of one client connection: command bytes, length digits
// and payloads exactly as the input gives them, written in pieces with the
// server's loop run between them, so that requests arrive whole, cut in any
// place, or several at once.
//
// Input: the stream from the front; the piece lengths from the back, one byte
// each (0: all that is left in one piece). Seeds are a stream and a 0 byte.
// When the server closes the connection the client connects again and goes
// on with the rest. The server must survive every input.
#include <cstddef>
#include <cstdint>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::start_server();
    size_t front = 0;
    size_t back = size;
    fuzz::Client client;
    while (front < back) {
        const uint8_t split = data[--back];
        const size_t piece = split == 0 ? back - front : std::min<size_t>(split, back - front);
        const std::string_view bytes(reinterpret_cast<const char *>(data) + front, piece);
        front += piece;
        bool open = client.send(bytes);
        fuzz::pump();
        open = open && client.drain();
        if (!open)
            client.reconnect();
    }
    fuzz::pump();
    client.drain();
    return 0;
}
