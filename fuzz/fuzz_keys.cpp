// SPDX-License-Identifier: GPL-2.0-only
// Keypad byte streams interleaved with client requests and steps of the
// virtual clock: the decoder with its function layer and hold-key gesture
// (factory reset included), key dispatch, text entry and menu moves, with up
// to three clients so that focus changes and the primary's "R" take part.
//
// Input: two-byte operations, op then argument (op % 8):
//   0 scan code arg as it is          1 scan code kCodes[arg]: one of the map
//   2 clock step: arg < 200: arg * 10 ms, else (arg - 200) / 4 s, so that
//     a 30 s idle span (power steps, the 3000-step blinking) takes a few
//   3 request kRequests[arg] from the focus client
//   4 a new client connects (it takes the focus)
//   5 the focus client closes (the next older one takes the focus)
//   6 burst: arg % 8 + 1 following bytes go to dev/kbd at once
//   7 the same request sent by the oldest client
// The first client connects before the first operation, so keys reach the
// decoder. After a factory reset the settings are written back, so the next
// input starts from a seeded terminal again.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "harness.h"

namespace {

constexpr uint8_t kCodes[] = {0x01, 0x02, 0x03, 0x11, 0x12, 0x13, 0x21, 0x22, 0x23, 0x31,
                              0x32, 0x33, 0x41, 0x42, 0x43, 0x51, 0x52, 0x53, 0x61, 0x62,
                              0x71, 0x72, 0x73, 0x81, 0x82, 0x83, 0x91, 0x92};

struct Request {
    char cmd;
    std::string_view payload;
};
constexpr Request kRequests[] = {
    {'i', "disp\n<MNumber\n<i1\n<M\n"},
    {'p', "disp\n<MPIN\n<i1\n<M\n"},
    {'I', "disp\n<MName\n<i1\n<M\n\nnotify\n<M \n"},
    {'P', "<i2\ndisp\n<MPassword\n<M\n"},
    {'S', "ALPHABET"},
    {'S', "DTMF"},
    {'M', "<ZItem one\n<RItem two\nItem three\nItem four\nItem five\nItem six\nItem seven\nItem eight\nItem "
          "nine\n"},
    {'M', "no line break"},
    {'T', "disp\n<MHello\n\nnotify\n<SCalls: 2\n"},
    {'w', "disp\n<LFull screen\n"},
    {'G', ""},
    {'L', "3"},
    {'m', "12345"},
    {'t', "2"},
    {'o', "lock"},
    {'o', "unlock"},
    {'o', "dison"},
    {'o', "disoff"},
    {'B', std::string_view("\x03\x03", 2)},
    {'B', std::string_view("\x03\xff", 2)},
    {'B', std::string_view("\x02\x01", 2)},
    {'B', std::string_view("\x04\x01", 2)},
    {'W', ""},
};
constexpr size_t kMaxClients = 3;

// Newest first, like the server's connection list.
using Clients = std::vector<std::unique_ptr<fuzz::Client>>;

void send(fuzz::Client &client, uint8_t arg)
{
    const Request &r = kRequests[arg % std::size(kRequests)];
    if (!client.request(r.cmd, r.payload))
        client.reconnect();
}

long long clock_step(uint8_t arg) { return arg < 200 ? arg * 10LL : (arg - 200) * 250LL; }

void run(fuzz::Input &in, Clients &clients)
{
    while (in.left() > 0) {
        const uint8_t op = in.byte() % 8;
        const uint8_t arg = in.byte();
        switch (op) {
        case 0:
            fuzz::terminal().key(arg);
            break;
        case 1:
            fuzz::terminal().key(kCodes[arg % std::size(kCodes)]);
            break;
        case 2:
            fuzz::advance(clock_step(arg));
            break;
        case 3:
            send(*clients.front(), arg);
            break;
        case 4:
            if (clients.size() < kMaxClients)
                clients.insert(clients.begin(), std::make_unique<fuzz::Client>());
            break;
        case 5:
            if (clients.size() > 1)
                clients.erase(clients.begin());
            break;
        case 6:
            for (uint8_t n = arg % 8 + 1; n > 0 && in.left() > 0; --n)
                fuzz::terminal().key(in.byte());
            break;
        case 7:
            send(*clients.back(), arg);
            break;
        }
        fuzz::pump();
        for (auto &client : clients)
            if (!client->drain())
                client->reconnect();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::start_server();
    fuzz::Input in(data, size);
    Clients clients;
    clients.push_back(std::make_unique<fuzz::Client>());
    run(in, clients);
    clients.clear();
    fuzz::restore_settings();
    return 0;
}
