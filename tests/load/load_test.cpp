// SPDX-License-Identifier: GPL-2.0-only
// The real server under load: 200 clients at once, each sending 1,000 mixed
// requests in random pieces, while keys arrive on dev/kbd and the clock
// moves, while clients drop and reconnect at random and some never read what
// they are sent. Afterwards the server is alive, has given back its
// descriptors and its memory, and every packet any client received was well
// formed. A last phase checks that the focus gets exactly the keys typed, in
// order, while older clients keep sending.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <thread>

#include "load/load_support.h"
#include "support/harness.h"

namespace {

using namespace std::chrono_literals;
using test::Packet;

constexpr unsigned kSeed = 20240611;
constexpr int kClients = 200;
constexpr int kRequestsPerClient = 1000;
constexpr int kNeverReadEvery = 5;     // every fifth client never reads
constexpr int kReconnectPerMille = 5;  // a drop, often mid-request, per 1000 requests
constexpr int kLoadKeys = 2000;
constexpr int kKeysPerClockStep = 25;
constexpr int kClockStepMs = 250;
constexpr int kBackgroundClients = 10;
constexpr int kBackgroundRequests = 300;
constexpr int kFocusKeys = 2000;
// Real-time bounds of waits for the server, never of the load: every client
// sends all its requests however long that takes (a server that stops
// serving runs the test into its time limit).
constexpr auto kSendTimeout = 3s;  // a server that stopped reading us
constexpr auto kSettleTimeout = 10s;
// Growth of the resident set allowed after the load: the allocator keeps
// some freed blocks in its bins and the heap top above its trim threshold
// (128 KiB), and the loop's watch table keeps the capacity it grew to.
constexpr long kRssToleranceKib = 1024;

using Rng = std::mt19937;

int pick(Rng &rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

std::string digits(Rng &rng, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += static_cast<char>('0' + pick(rng, 0, 9));
    return s;
}

std::string bytes(Rng &rng, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += static_cast<char>(pick(rng, 0, 255));
    return s;
}

std::string text_page(Rng &rng)
{
    static const char *const lines[] = {"Hello", "Line two", "A longer line of the small font", "", "12:34"};
    std::string page = "disp\n";
    for (int i = 0, n = pick(rng, 1, 4); i < n; ++i)
        page += std::string("<M") + lines[pick(rng, 0, 4)] + "\n";
    if (pick(rng, 0, 3) == 0)
        page += "notify\n<S Note " + digits(rng, 3) + "\n";
    return page;
}

std::string input_page(Rng &rng) { return "disp\n<MNumber " + digits(rng, 2) + "\n<i1\n<L\n"; }

std::string menu(Rng &rng)
{
    std::string m = "<ZOne\n<RTwo\nThree\n";
    for (int i = 0, n = pick(rng, 0, 5); i < n; ++i)
        m += "Item " + digits(rng, 2) + "\n";
    return m;
}

struct RequestKind {
    int weight;  // per 1000 requests
    char cmd;    // 0: a byte that names no command
    std::string (*payload)(Rng &rng);
};

// The mix. Commands that always push a frame ("B", "m", "t", "W") are rare:
// the display is the server's slowest path.
const RequestKind kMix[] = {
    {200, 'T', text_page},
    {100, 'w', text_page},
    {100, 'M', menu},
    {60, 'i', input_page},
    {40, 'p', input_page},
    {40, 'I', input_page},
    {40, 'P', input_page},
    {15, 'B',
     [](Rng &rng) {
         return std::string{static_cast<char>(pick(rng, 2, 4)), static_cast<char>(pick(rng, 0, 5))};
     }},
    {60, 'S', [](Rng &rng) { return std::string(pick(rng, 0, 1) ? "ALPHABET" : "DTMF"); }},
    {15, 'm', [](Rng &rng) { return digits(rng, pick(rng, 0, 40)); }},
    {15, 't', [](Rng &rng) { return std::to_string(pick(rng, 0, 3)); }},
    {40, 'L', [](Rng &rng) { return std::string(pick(rng, 0, 1) ? "5" : "0x0a"); }},
    {60, 'G', [](Rng &) { return std::string(); }},
    {20, 'o',
     [](Rng &rng) {
         return std::string(pick(rng, 0, 1) ? "dison" : pick(rng, 0, 1) ? "lock" : "unlock");
     }},
    {5, 'W', [](Rng &) { return std::string(); }},
    {190, 0, [](Rng &rng) { return bytes(rng, pick(rng, 0, 64)); }},
};
constexpr char kUnknownCommands[] = {'x', 'Z', '\0', '\x7f', '\xff', '\n', '0'};

std::string random_request(Rng &rng)
{
    int roll = pick(rng, 0, 999);
    for (const RequestKind &kind : kMix) {
        if ((roll -= kind.weight) >= 0)
            continue;
        char cmd = kind.cmd ? kind.cmd : kUnknownCommands[pick(rng, 0, sizeof kUnknownCommands - 1)];
        return test::frame_request(cmd, kind.payload(rng));
    }
    ADD_FAILURE() << "the weights of the mix do not add up to 1000";
    return {};
}

// The request cut at up to three random places.
std::vector<std::string> pieces(Rng &rng, const std::string &request)
{
    std::vector<size_t> cuts{0, request.size()};
    for (int i = 0, n = pick(rng, 0, 3); i < n; ++i)
        cuts.push_back(static_cast<size_t>(pick(rng, 1, static_cast<int>(request.size()) - 1)));
    std::sort(cuts.begin(), cuts.end());
    std::vector<std::string> out;
    for (size_t i = 0; i + 1 < cuts.size(); ++i)
        if (cuts[i + 1] > cuts[i])
            out.push_back(request.substr(cuts[i], cuts[i + 1] - cuts[i]));
    return out;
}

struct Tally {
    std::atomic<long> requests{0}, pieces{0}, reconnects{0}, stalls{0}, connect_failures{0};
    std::atomic<long> packets{0}, bad_packets{0};
};

// A packet as the protocol allows it: type K, I or C, no zero byte in the
// payload, a key of one byte, a choice in decimal. (The framing itself is
// checked by test::Client, which fails on length digits that are not digits.)
bool well_formed(const Packet &p)
{
    if (p.payload.find('\0') != std::string::npos)
        return false;
    switch (p.type) {
    case 'K':
        return p.payload.size() == 1;
    case 'I':
        return true;
    case 'C':
        return !p.payload.empty() && p.payload.find_first_not_of("0123456789") == std::string::npos;
    default:
        return false;
    }
}

void check_packets(const std::vector<Packet> &got, Tally &tally)
{
    for (const Packet &p : got) {
        ++tally.packets;
        if (!well_formed(p)) {
            ++tally.bad_packets;
            ADD_FAILURE() << "malformed packet " << p;
        }
    }
}

// One client of the mixed phase, on its own thread.
void run_load_client(int index, const std::string &path, Tally &tally)
{
    Rng rng(kSeed + static_cast<unsigned>(index));
    const bool reads = index % kNeverReadEvery != 0;
    std::unique_ptr<test::Client> conn;
    auto reconnect = [&] {
        if (conn && reads)
            check_packets(conn->packets(), tally);
        conn = std::make_unique<test::Client>(path);
        while (!conn->connected()) {
            ++tally.connect_failures;
            std::this_thread::sleep_for(1ms);
            conn = std::make_unique<test::Client>(path);
        }
    };
    reconnect();
    for (int r = 0; r < kRequestsPerClient; ++r) {
        bool drop = pick(rng, 0, 999) < kReconnectPerMille;
        std::vector<std::string> parts = pieces(rng, random_request(rng));
        for (size_t k = 0; k < parts.size() && !(drop && k == parts.size() / 2); ++k) {
            ++tally.pieces;
            if (!load_support::send_within(conn->fd(), parts[k], kSendTimeout)) {
                ++tally.stalls;
                drop = true;
                break;
            }
        }
        ++tally.requests;
        // Only a reader may look for the end of the stream: that reads.
        if (drop || (reads && conn->closed())) {
            ++tally.reconnects;
            reconnect();
        }
        if (reads)
            check_packets(conn->packets(), tally);
    }
    if (reads)
        check_packets(conn->packets(), tally);
}

// Digits and the select key, with the clock moved now and then so that the
// character commit and the other timers run too.
void type_load_keys(emu::Terminal &term, test::ServerProcess &server)
{
    static constexpr uint8_t codes[] = {0x53, 0x52, 0x51, 0x43, 0x42, 0x41, 0x33, 0x32, 0x31, 0x22, 0x11};
    Rng rng(kSeed - 1);
    for (int i = 1; i <= kLoadKeys; ++i) {
        term.key(codes[pick(rng, 0, sizeof codes - 1)]);
        if (i % kKeysPerClockStep == 0)
            server.advance(kClockStepMs);
    }
}

struct Figures {
    int descriptors;
    long rss_kib;
};

Figures measure(test::ServerProcess &server)
{
    return {load_support::open_descriptors(server.pid()), load_support::rss_kib(server.pid())};
}

// Waits until the server holds no more descriptors than before, then lets it
// finish what it was doing.
Figures settled(test::ServerProcess &server, int descriptors)
{
    test::wait_until([&] { return load_support::open_descriptors(server.pid()) <= descriptors; },
                     kSettleTimeout);
    server.settle();
    return measure(server);
}

void expect_given_back(const Figures &before, const Figures &after, const char *phase)
{
    const long tolerance = load_support::rss_allowance_kib(kRssToleranceKib);
    EXPECT_EQ(after.descriptors, before.descriptors) << phase;
    EXPECT_LE(after.rss_kib - before.rss_kib, tolerance)
        << phase << ": RSS " << before.rss_kib << " kB before, " << after.rss_kib << " kB after";
}

TEST(Load, ManyClientsMixedRequestsKeysAndDrops)
{
    std::printf("load test seed %u\n", kSeed);
    const auto started = std::chrono::steady_clock::now();
    emu::Terminal term(load_support::unrecorded_terminal());
    test::ServerProcess server(term, {"--log-level", "2"});
    const std::string path = term.path("tmp/uisvr.0");
    server.settle();
    const int idle_descriptors = load_support::open_descriptors(server.pid());
    {
        auto warm = server.connect();
        warm->send('T', "disp\n<MWarm\n");
        server.settle();
    }
    const Figures before = settled(server, idle_descriptors);

    Tally tally;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back(run_load_client, i, std::cref(path), std::ref(tally));
    type_load_keys(term, server);
    for (std::thread &t : clients)
        t.join();
    const double load_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(server.alive()) << server.output().substr(0, 2000);

    const Figures after = settled(server, before.descriptors);
    const long peak = load_support::peak_rss_kib(server.pid());
    std::printf("load: %ld requests in %ld pieces from %d clients, %ld reconnects, %ld stalled sends, "
                "%ld connect retries, %ld packets received, %.1f s\n",
                tally.requests.load(), tally.pieces.load(), kClients, tally.reconnects.load(),
                tally.stalls.load(), tally.connect_failures.load(), tally.packets.load(), load_seconds);
    std::printf("load: descriptors %d before, %d after; RSS %ld kB before, %ld kB after, peak %ld kB\n",
                before.descriptors, after.descriptors, before.rss_kib, after.rss_kib, peak);
    EXPECT_EQ(tally.requests.load(), static_cast<long>(kClients) * kRequestsPerClient);
    EXPECT_EQ(tally.bad_packets.load(), 0);
    EXPECT_GT(tally.packets.load(), 0);
    expect_given_back(before, after, "after the mixed load");

    // Older clients keep sending; the newest connection has the focus and
    // must get every key as typed.
    std::atomic<long> background_packets = 0;
    std::vector<std::unique_ptr<test::Client>> older;
    for (int i = 0; i < kBackgroundClients; ++i)
        older.push_back(server.connect());
    auto focus = server.connect();
    focus->send('i', "disp\n<MReady?\n<i1\n<L\n");
    focus->send('m', "ready");
    focus->send('G');
    ASSERT_EQ(focus->wait_packets(1), (std::vector<Packet>{{'I', "ready"}}))
        << "the newest client has the focus";
    focus->send('w', "disp\n<MTyping\n");
    server.settle();

    std::vector<std::thread> background;
    for (int i = 0; i < kBackgroundClients; ++i) {
        background.emplace_back([&, i] {
            Rng rng(kSeed + 1000 + static_cast<unsigned>(i));
            for (int r = 0; r < kBackgroundRequests; ++r)
                for (const std::string &part : pieces(rng, random_request(rng)))
                    if (!load_support::send_within(older[i]->fd(), part, kSendTimeout))
                        return;
            background_packets += static_cast<long>(older[i]->packets().size());
        });
    }
    static constexpr struct {
        uint8_t code;
        char key;
    } focus_codes[] = {{0x53, '1'}, {0x52, '2'}, {0x51, '3'}, {0x43, '4'}, {0x42, '5'}, {0x41, '6'},
                       {0x33, '7'}, {0x32, '8'}, {0x31, '9'}, {0x22, '0'}, {0x23, '*'}, {0x11, 'S'}};
    Rng rng(kSeed + 2);
    std::string typed;
    std::vector<uint8_t> codes;
    for (int i = 0; i < kFocusKeys; ++i) {
        const auto &k = focus_codes[pick(rng, 0, sizeof focus_codes / sizeof focus_codes[0] - 1)];
        codes.push_back(k.code);
        typed += k.key;
    }
    server.type(codes);
    std::vector<Packet> got = focus->wait_packets(kFocusKeys, 20s);
    for (std::thread &t : background)
        t.join();
    std::string keys_got;
    for (const Packet &p : got) {
        EXPECT_EQ(p.type, 'K') << p;
        EXPECT_EQ(p.payload.size(), 1u) << p;
        keys_got += p.payload;
    }
    EXPECT_EQ(keys_got.size(), typed.size());
    EXPECT_EQ(keys_got, typed) << "the focus's key packets, in order, none torn or lost";
    EXPECT_EQ(background_packets.load(), 0) << "packets for clients without the focus";

    older.clear();
    focus.reset();
    ASSERT_TRUE(server.alive());
    const Figures end = settled(server, before.descriptors);
    std::printf("focus phase: %zu keys; descriptors %d, RSS %ld kB, peak %ld kB; whole test %.1f s\n",
                typed.size(), end.descriptors, end.rss_kib, load_support::peak_rss_kib(server.pid()),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    expect_given_back(before, end, "after the focus phase");
}

}  // namespace
