// SPDX-License-Identifier: GPL-2.0-only
// The protocol tap: its records of connections, requests and packets, what it
// keeps secret, and a reader that falls behind.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "core/tap.h"
#include "support/harness.h"

namespace {

using nlohmann::json;
using test::ServerFixture;

enum : uint8_t { SCAN_1 = 0x53, SCAN_2 = 0x52, SCAN_3 = 0x51, SCAN_SUBMIT = 0x02 };

class Tap : public ServerFixture {
protected:
    test::TempDir dir;
    std::string path = dir.path + "/tap";
    std::unique_ptr<test::LogSocket> reader = std::make_unique<test::LogSocket>(path);

    void SetUp() override
    {
        app_options = {"--debug", "protocol", "--tap", path};
        ServerFixture::SetUp();
    }
    // Every record that has arrived, each one JSON line.
    std::vector<json> records()
    {
        std::vector<json> out;
        for (const std::string &datagram : reader->take()) {
            EXPECT_TRUE(datagram.ends_with("}\n")) << datagram;
            out.push_back(json::parse(datagram));
        }
        return out;
    }
    std::vector<json> records_of(const char *kind)
    {
        std::vector<json> out;
        for (json &r : records())
            if (r["kind"] == kind)
                out.push_back(std::move(r));
        return out;
    }
};

int count_of(const std::string &text, const std::string &part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

std::string own_program()
{
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

TEST_F(Tap, ConnectionsOpenAndCloseWithTheirPeerFocusAndPrimary)
{
    advance(1500);
    auto a = connect();
    auto b = connect();
    b->close();
    pump();
    std::vector<json> seen = records();
    ASSERT_EQ(seen.size(), 3u);
    const json expected[] = {
        {{"kind", "open"}, {"conn", 1}, {"focus", true}, {"primary", true}},
        {{"kind", "open"}, {"conn", 2}, {"focus", true}, {"primary", false}},
        {{"kind", "close"}, {"conn", 2}, {"focus", true}, {"primary", false}},
    };
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(seen[i].dump());
        for (const auto &[field, value] : expected[i].items())
            EXPECT_EQ(seen[i][field], value) << field;
        EXPECT_EQ(seen[i]["t"], 1500);
        EXPECT_EQ(seen[i]["pid"], getpid());
        EXPECT_EQ(seen[i]["program"], own_program());
        EXPECT_FALSE(seen[i].contains("dropped"));
    }
}

// Every command, as the command table says it reads its payload.
TEST_F(Tap, RequestsAreDecodedTheWayTheirCommandReadsThem)
{
    auto client = connect();
    records();
    struct Case {
        char cmd;
        std::string payload;
        json fields;
    } cases[] = {
        {'T', "disp\n<MHello\n", {{"lines", {"disp", "<MHello", ""}}}},
        {'M', "menu\n1 One\n2 Two", {{"lines", {"menu", "1 One", "2 Two"}}}},
        {'i', "disp\n<MPIN\n<i1\n", {{"lines", {"disp", "<MPIN", "<i1", ""}}}},
        {'I', "disp\n<MPIN", {{"lines", {"disp", "<MPIN"}}}},
        {'w', "disp\n<MFull\n", {{"lines", {"disp", "<MFull", ""}}}},
        {'L', "3", {{"text", "3"}}},
        {'m', "42", {{"text", "42"}}},
        {'W', "", {{"text", ""}}},
        {'B', std::string("\x02\x01", 2), {{"icon", "mute"}, {"state", "on"}}},
        {'B', std::string("\x04\x00", 2), {{"icon", "pending"}, {"state", "off"}}},
        {'B', std::string("\x03\xff", 2), {{"icon", "volume"}, {"level", -1}}},
        {'B', std::string("\x09\x01", 2), {{"icon", 9}}},
        {'o', "LOCK", {{"power", "lock"}}},
        {'o', "disoff", {{"power", "disoff"}}},
        {'o', "locked", {{"power", nullptr}}},
        {'S', "ALPHABET", {{"text", "ALPHABET"}}},
        {'t', "2", {{"text", "2"}}},
        {'G', "", {{"text", ""}, {"raw", ""}}},
        // A zero byte ends what the command reads; the raw bytes keep the rest.
        {'T', std::string("a\0b", 3), {{"lines", {"a"}}, {"raw", "610062"}}},
        {'T', "caf\xe9\"", {{"lines", {"caf\xc3\xa9\""}}, {"raw", "636166e922"}}},
    };
    for (const Case &c : cases) {
        request(*client, c.cmd, c.payload);
        std::vector<json> seen = records_of("request");
        SCOPED_TRACE(std::string(1, c.cmd) + " " + c.payload);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0]["cmd"], std::string(1, c.cmd));
        EXPECT_EQ(seen[0]["length"], c.payload.size());
        EXPECT_EQ(seen[0]["conn"], 1);
        EXPECT_EQ(seen[0]["focus"], true);
        for (const auto &[field, value] : c.fields.items())
            EXPECT_EQ(seen[0][field], value) << field;
    }
}

// The records as the readers get them, byte for byte: quotes, backslashes,
// control bytes and bytes above 0x7e escaped in lower-case hexadecimal, a
// page split at its line ends, a command's text ending at a zero byte that
// its raw bytes keep.
TEST_F(Tap, RecordsAreWrittenByteForByte)
{
    auto client = connect();
    records();
    const std::string head =
        R"({"t":0,"kind":"request","conn":1,"focus":true,"primary":true,"mode":"none","queued":0,)";
    const struct {
        char cmd;
        std::string payload;
        std::string rest;
    } cases[] = {
        {'S', std::string("~ \t\xe9\0\x10", 6),
         R"("cmd":"S","length":6,"text":"~ \u0009\u00e9","raw":"7e2009e90010"})"},
        {'\xfe', "", R"("cmd":"\u00fe","length":0,"text":"","raw":""})"},
        {'T', std::string("a\"\\\n\x01\x1f\x7f\x80\xff\0z", 11),
         R"("cmd":"T","length":11,"lines":["a\"\\","\u0001\u001f\u007f\u0080\u00ff"],"raw":"61225c0a011f7f80ff007a"})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rest);
        request(*client, c.cmd, c.payload);
        std::vector<std::string> seen = reader->take();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], head + c.rest + "\n");
    }
}

TEST_F(Tap, PacketsQueuedComeAfterTheRequestThatQueuedThem)
{
    auto client = connect();
    request(*client, 'i', "disp\n<MNumber\n<i1\n");
    key(SCAN_1);
    request(*client, 'G');
    std::vector<json> seen = records();
    ASSERT_GE(seen.size(), 7u);
    EXPECT_EQ(seen[1]["kind"], "request");
    EXPECT_EQ(seen[2]["kind"], "packet");
    EXPECT_EQ(seen[2]["type"], "K");
    EXPECT_EQ(seen[2]["text"], "1");
    EXPECT_EQ(seen[2]["raw"], "31");
    EXPECT_EQ(seen[3]["kind"], "write");
    EXPECT_EQ(seen[4]["cmd"], "G");
    EXPECT_EQ(seen[5]["kind"], "packet");
    EXPECT_EQ(seen[5]["type"], "I");
    EXPECT_EQ(seen[5]["text"], "1");
    EXPECT_EQ(seen[5]["length"], 1);
    EXPECT_EQ(seen[6]["kind"], "write");
    EXPECT_EQ(client->wait_packets(2), (std::vector<test::Packet>{{'K', "1"}, {'I', "1"}}));
}

// Each record tells the connection's screen as it is then (a request's, before
// it is carried out) and the bytes queued for it that the server has not
// written to its socket yet; a write record says when a packet has gone.
TEST_F(Tap, RecordsCarryTheScreensModeAndTheBytesQueued)
{
    auto client = connect();
    request(*client, 'i', "disp\n<MNumber\n<i1\n");
    key(SCAN_1);
    key(SCAN_2);
    ASSERT_EQ(client->wait_packets(2).size(), 2u);
    std::vector<json> seen = records();  // before the reader's queue is full
    request(*client, 'G');
    request(*client, 'P', "disp\n<MPIN\n<p1\n");
    request(*client, 'w', "disp\n<MDone\n");
    request(*client, 'M', "menu\n1 One");
    request(*client, 'W');
    struct Row {
        const char *kind;
        const char *what;  // cmd or type
        const char *mode;
        int queued;
    } rows[] = {
        {"open", "", "none", 0},          {"request", "i", "none", 0},
        {"packet", "K", "input", 6},  // a packet's five header bytes and its payload
        {"write", "K", "input", 0},       {"packet", "K", "input", 6},
        {"write", "K", "input", 0},       {"request", "G", "input", 0},
        {"packet", "I", "input", 7},      {"write", "I", "input", 0},
        {"request", "P", "input", 0},     {"request", "w", "full-masked", 0},
        {"request", "M", "full-text", 0}, {"request", "W", "menu", 0},
    };
    for (json &r : records())
        seen.push_back(std::move(r));
    ASSERT_EQ(seen.size(), std::size(rows));
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(seen[i].dump());
        EXPECT_EQ(seen[i]["kind"], rows[i].kind);
        if (*rows[i].what) {
            EXPECT_EQ(seen[i][seen[i]["kind"] == "request" ? "cmd" : "type"], rows[i].what);
        }
        EXPECT_EQ(seen[i]["mode"], rows[i].mode);
        EXPECT_EQ(seen[i]["queued"], rows[i].queued);
    }
    EXPECT_EQ(seen[3]["length"], 1);  // the payload's, as in its packet's record
}

// A PIN typed on a masked screen, its replacement and its submission: the
// client gets the digits, the tap only stars.
TEST_F(Tap, AMaskedEntryShowsOnlyStars)
{
    auto client = connect();
    for (char cmd : {'p', 'P'}) {
        SCOPED_TRACE(cmd);
        records();
        request(*client, cmd, "disp\n<MPIN 2\n<p1\n");
        for (uint8_t code : {SCAN_3, SCAN_2, SCAN_1})
            key(code);
        std::vector<json> all = records();  // before the reader's queue is full
        key(SCAN_SUBMIT);
        request(*client, 'm', "9876");
        request(*client, 'G');
        for (json &r : records())
            all.push_back(std::move(r));
        std::vector<json> seen;
        for (json &r : all) {
            // A packet's write tells its type and length, none of its bytes.
            if (r["kind"] != "write")
                seen.push_back(std::move(r));
            else
                EXPECT_FALSE(r.contains("text") || r.contains("raw") || r.contains("lines")) << r.dump();
        }
        ASSERT_EQ(seen.size(), 8u);  // the screen, three keys, the submission, "m", "G", its packet
        for (const json &r : seen) {
            SCOPED_TRACE(r.dump());
            const std::string text = r["text"];
            EXPECT_EQ(text, std::string(text.size(), '*'));
            EXPECT_EQ(text.size(), r["length"]);
            EXPECT_FALSE(r.contains("raw"));
            EXPECT_FALSE(r.contains("lines"));
        }
        EXPECT_EQ(seen[4]["type"], "I");
        EXPECT_EQ(seen[4]["text"], "***");
        EXPECT_EQ(seen[7]["text"], "****");
        std::vector<test::Packet> packets = client->wait_packets(5);
        ASSERT_EQ(packets.size(), 5u);
        EXPECT_EQ(packets[3], (test::Packet{'I', "321"}));
        EXPECT_EQ(packets[4], (test::Packet{'I', "9876"}));
    }
}

// The reader's queue fills at once; the server goes on serving, and the
// first record that finds room again counts what was lost.
TEST_F(Tap, AReaderThatFallsBehindLosesRecordsCountedNeverTheServer)
{
    auto client = connect();
    constexpr int kRequests = 500;
    for (int i = 0; i < kRequests; ++i) {
        client->send('T', "disp\n<M" + std::to_string(i) + "\n");
        if (i % 50 == 49)
            pump();  // before the client's socket is full
    }
    EXPECT_EQ(server()->focus->text.get(), "disp\n<M" + std::to_string(kRequests - 1) + "\n");
    std::vector<json> kept = records();
    ASSERT_LT(kept.size(), static_cast<size_t>(kRequests));
    for (const json &r : kept)
        EXPECT_FALSE(r.contains("dropped"));

    request(*client, 'W');
    std::vector<json> after = records();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["cmd"], "W");
    EXPECT_EQ(after[0]["dropped"], 1 + kRequests - kept.size());  // the open record is the one more
}

TEST_F(Tap, RecordsForAMissingReaderAreCountedWhenItComesBack)
{
    reader.reset();
    unlink(path.c_str());
    auto client = connect();
    request(*client, 'W');
    reader = std::make_unique<test::LogSocket>(path);
    request(*client, 'W');
    std::vector<json> seen = records();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["dropped"], 2);
}

// Only a socket that the server's own user or root has bound gets the records.
// Whatever else takes the place of a reader that went away is refused when the
// path is checked again, with one line however many records find it; a reader
// of ours that comes back gets the next record, which counts those dropped.
TEST_F(Tap, OnlyASocketOfTheServersUserOrRootGetsTheRecords)
{
    // Each puts something at `at` and returns the reader it may lead to.
    using placing = std::unique_ptr<test::LogSocket> (*)(const std::string &at, const std::string &other);
    struct Case {
        const char *name;
        const char *refusal;
        bool needs_root;
        placing place;
    } cases[] = {
        {"a link to a reader of ours", "a symbolic link, not followed", false,
         [](const std::string &at, const std::string &other) {
             auto linked = std::make_unique<test::LogSocket>(other);
             EXPECT_EQ(symlink(other.c_str(), at.c_str()), 0);
             return linked;
         }},
        {"a file", "not a socket", false,
         [](const std::string &at, const std::string &) {
             std::ofstream(at) << "not a socket\n";
             return std::unique_ptr<test::LogSocket>();
         }},
        {"a socket of another user", "a socket of uid 65534, neither this server's user nor root", true,
         [](const std::string &at, const std::string &) {
             auto foreign = std::make_unique<test::LogSocket>(at);
             EXPECT_EQ(chown(at.c_str(), 65534, 65534), 0);
             return foreign;
         }},
    };
    const std::string other = dir.path + "/other";
    auto client = connect();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && geteuid() != 0) {
            std::cout << "[  SKIPPED ] " << c.name << ": a socket of another user needs root\n";
            continue;
        }
        const std::string refused = "FAILED: tap " + path + ": " + c.refusal + ": records dropped\n";
        const std::string connected = "tap " + path + ": connected\n";
        const int connections = count_of(output().err(), connected);
        request(*client, 'W');
        EXPECT_FALSE(records().empty());

        reader.reset();
        unlink(path.c_str());
        std::unique_ptr<test::LogSocket> placed = c.place(path, other);
        for (int i = 0; i < 3; ++i)
            request(*client, 'W');
        if (placed) {
            EXPECT_TRUE(placed->take().empty());
        }
        EXPECT_EQ(count_of(output().err(), refused), 1) << output().err();
        placed.reset();
        unlink(other.c_str());
        unlink(path.c_str());

        reader = std::make_unique<test::LogSocket>(path);
        request(*client, 'W');
        std::vector<json> seen = records();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0]["dropped"], 3);
        EXPECT_EQ(count_of(output().err(), connected), connections + 1) << output().err();
    }
}

// A reader of ours that takes the place of one that went away gets the next
// record: none is lost to the change.
TEST_F(Tap, AReaderThatTakesThePlaceOfOneGoneGetsTheNextRecord)
{
    auto client = connect();
    request(*client, 'W');
    EXPECT_EQ(records().size(), 2u);
    reader.reset();
    unlink(path.c_str());
    reader = std::make_unique<test::LogSocket>(path);
    request(*client, 'W');
    std::vector<json> seen = records();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["cmd"], "W");
    EXPECT_FALSE(seen[0].contains("dropped"));
}

// Without --debug protocol the tap sends nothing, even with a reader at --tap.
class TapOff : public Tap {
protected:
    void SetUp() override
    {
        app_options = {"--tap", path};
        ServerFixture::SetUp();
    }
};

TEST_F(TapOff, SendsNothing)
{
    EXPECT_FALSE(tap_active);
    auto client = connect();
    request(*client, 'T', "disp\n<MHello\n");
    key(SCAN_1);
    client->close();
    pump();
    EXPECT_TRUE(reader->take().empty());
}

}  // namespace
