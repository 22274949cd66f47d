// SPDX-License-Identifier: GPL-2.0-only
// The protocol tap's records: the connection's number and peer, the clock,
// and each request's payload decoded the way its command reads it, from the
// command table. A record is written into one buffer kept between records,
// its bytes through tables of what each byte becomes in JSON and in
// hexadecimal.
#include "core/tap.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "core/commands.h"

bool tap_active;

namespace {

struct peer {
    unsigned long number;
    long pid;  // -1 when the socket did not say
    std::string program;
};

std::unordered_map<const uiconn_rec *, peer> peers;
unsigned long last_number;
unsigned long dropped;  // records lost since the last one sent

// The name the kernel keeps for the process (/proc/PID/comm), empty when gone.
std::string program_of(long pid)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char name[64];
    ssize_t n = read(fd, name, sizeof name);
    close(fd);
    std::string program(name, n > 0 ? static_cast<size_t>(n) : 0);
    if (!program.empty() && program.back() == '\n')
        program.pop_back();
    return program;
}

peer peer_of(int fd)
{
    ucred cred{};
    socklen_t size = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || cred.pid <= 0)
        return {++last_number, -1, {}};
    return {++last_number, cred.pid, program_of(cred.pid)};
}

constexpr char hex_digit[] = "0123456789abcdef";

// What a byte becomes in a JSON string: up to six characters, and how many.
// An entry is eight bytes, so that each is copied with one store whatever its
// length; the record's buffer keeps room for the bytes past the last one.
struct json_char {
    char text[7];
    unsigned char length;
};
static_assert(sizeof(json_char) == 8);
using json_chars = std::array<json_char, 256>;

// Each byte above 0x7e stands for the Latin-1 character of that code, so that
// any payload gives valid UTF-8; control bytes are escaped. In a string of
// lines a line end closes one string and opens the next.
constexpr json_chars json_chars_of(bool lines)
{
    json_chars table{};
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        if (lines && c == '\n')
            table[c] = {{'"', ',', '"'}, 3};
        else if (c == '"' || c == '\\')
            table[c] = {{'\\', ch}, 2};
        else if (c < 0x20 || c > 0x7e)
            table[c] = {{'\\', 'u', '0', '0', hex_digit[c >> 4], hex_digit[c & 15]}, 6};
        else
            table[c] = {{ch}, 1};
    }
    return table;
}
constexpr json_chars string_chars = json_chars_of(false);
constexpr json_chars line_chars = json_chars_of(true);
constexpr unsigned MAX_JSON_CHAR = 6;

constexpr std::array<std::array<char, 2>, 256> hex_pairs = [] {
    std::array<std::array<char, 2>, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[c] = {hex_digit[c >> 4], hex_digit[c & 15]};
    return table;
}();

// Every field of a record but its encoded bytes takes less than 300 bytes,
// numbers of up to 20 digits and the fixed-size stores past a name's or a
// character's end included.
constexpr size_t FIELDS_ROOM = 512;

// The record being built, in one buffer that keeps the size of the largest
// record so far: record_start() makes room for all of it, so that nothing
// after it checks for room. Each part is written at `at` and returns where
// the next one goes.
std::vector<char> buffer;

// bytes: the most that the record's encoded payload or names can take.
char *record_start(size_t bytes)
{
    if (buffer.size() < FIELDS_ROOM + bytes)
        buffer.resize(FIELDS_ROOM + bytes);
    return buffer.data();
}

// Text written as it is; a literal's length is known where it is written.
template <size_t N>
char *put(char *at, const char (&text)[N])
{
    memcpy(at, text, N - 1);
    return at + N - 1;
}

char *put_decimal(char *at, long long value) { return std::to_chars(at, at + 20, value).ptr; }

char *put_char(char *at, unsigned char c, const json_chars &table)
{
    memcpy(at, &table[c], sizeof table[c]);
    return at + table[c].length;
}

// A JSON string of bytes, or of the lines of a text with line_chars.
char *put_string(char *at, std::string_view bytes, const json_chars &table = string_chars)
{
    *at++ = '"';
    for (unsigned char c : bytes)
        at = put_char(at, c, table);
    *at++ = '"';
    return at;
}

char *put_hex(char *at, std::string_view bytes)
{
    at = put(at, ",\"raw\":\"");
    for (unsigned char c : bytes) {
        memcpy(at, hex_pairs[c].data(), 2);
        at += 2;
    }
    *at++ = '"';
    return at;
}

// A string of as many stars as bytes: what a masked screen shows of them.
char *put_stars(char *at, size_t count)
{
    at = put(at, ",\"text\":\"");
    memset(at, '*', count);
    at += count;
    *at++ = '"';
    return at;
}

// A name of up to 15 characters in a fixed-size entry, copied like a json_char.
struct padded_name {
    char text[15];
    unsigned char length;

    template <size_t N>
    constexpr padded_name(const char (&name)[N]) : text{}, length(N - 1)
    {
        static_assert(N <= sizeof text + 1);
        for (size_t i = 0; i + 1 < N; ++i)
            text[i] = name[i];
    }
};

char *put(char *at, const padded_name &name)
{
    memcpy(at, name.text, sizeof name.text);
    return at + name.length;
}

// The connection's screens by the names docs/tap.md gives them, indexed by
// mode; a mode without a screen of its own is "none".
constexpr padded_name mode_names[] = {
    "none", "menu", "text", "none", "input", "masked", "full-input", "full-masked", "full-text",
};
static_assert(std::size(mode_names) == MODE_FULL_TEXT + 1);

const padded_name &mode_name(int mode)
{
    return mode_names[mode >= 0 && mode < static_cast<int>(std::size(mode_names)) ? mode : MODE_NONE];
}

// Starts a record with the fields every record starts with; bytes as for
// record_start().
template <size_t N>
char *record_head(const char (&kind)[N], const uiconn_rec *conn, size_t bytes)
{
    char *at = record_start(bytes);
    const auto it = peers.find(conn);
    at = put(at, "{\"t\":");
    at = put_decimal(at, app_now_ms());
    at = put(at, ",\"kind\":\"");
    at = put(at, kind);
    at = put(at, "\",\"conn\":");
    at = put_decimal(at, it == peers.end() ? 0 : static_cast<long long>(it->second.number));
    if (conn->server->focus == conn)
        at = put(at, ",\"focus\":true");
    else
        at = put(at, ",\"focus\":false");
    if (conn->server->primary == conn)
        at = put(at, ",\"primary\":true,\"mode\":\"");
    else
        at = put(at, ",\"primary\":false,\"mode\":\"");
    at = put(at, mode_name(conn->mode));
    at = put(at, "\",\"queued\":");
    at = put_decimal(at, conn->outq_bytes);
    if (dropped) {
        at = put(at, ",\"dropped\":");
        at = put_decimal(at, static_cast<long long>(dropped));
    }
    return at;
}

// Ends the record at `at` and sends it.
void record_send(char *at)
{
    at = put(at, "}\n");
    if (app_tap_send(buffer.data(), static_cast<size_t>(at - buffer.data())))
        dropped = 0;
    else
        ++dropped;
}

char *put_peer(char *at, const uiconn_rec *conn)
{
    const auto it = peers.find(conn);
    if (it == peers.end())
        return at;
    at = put(at, ",\"pid\":");
    at = put_decimal(at, it->second.pid);
    at = put(at, ",\"program\":");
    return put_string(at, it->second.program);
}

// The room a connection's peer takes in its records.
size_t peer_bytes(const uiconn_rec *conn)
{
    const auto it = peers.find(conn);
    return it == peers.end() ? 0 : MAX_JSON_CHAR * it->second.program.size();
}

// The room the payload takes: each byte decoded and in hexadecimal.
size_t payload_bytes(size_t length) { return (MAX_JSON_CHAR + 2) * length; }

// The text of a page or menu, one entry per line.
char *put_lines(char *at, std::string_view text)
{
    at = put(at, ",\"lines\":[");
    at = put_string(at, text, line_chars);
    *at++ = ']';
    return at;
}

// "B": which icon, and its state as the command takes it.
char *put_icon(char *at, std::string_view payload)
{
    auto sub_code = static_cast<unsigned char>(payload.size() > 0 ? payload[0] : 0);
    auto value = static_cast<unsigned char>(payload.size() > 1 ? payload[1] : 0);
    const icon_entry *icon = icon_find(sub_code);
    at = put(at, ",\"icon\":");
    if (!icon)
        return put_decimal(at, sub_code);
    at = put_string(at, icon->name);
    if (!icon->picture) {
        at = put(at, ",\"level\":");
        return put_decimal(at, static_cast<signed char>(value));
    }
    return value == ICON_ON ? put(at, ",\"state\":\"on\"") : put(at, ",\"state\":\"off\"");
}

// "o": the keyword, as the command compares it.
char *put_power(char *at, std::string_view text)
{
    const power_entry *entry = power_find(text);
    if (!entry)
        return put(at, ",\"power\":null");
    at = put(at, ",\"power\":");
    return put_string(at, entry->word);
}

// The first byte of a request or packet, as the one-character string "cmd" or "type".
char *put_code(char *at, unsigned char code)
{
    *at++ = '"';
    at = put_char(at, code, string_chars);
    *at++ = '"';
    return at;
}

}  // namespace

void tap_start(void)
{
    tap_active = app_tap_enabled();
    peers.clear();
    last_number = 0;
    dropped = 0;
}

void tap_record_open(const uiconn_rec *conn)
{
    peers[conn] = peer_of(conn->fd);
    char *at = record_head("open", conn, peer_bytes(conn));
    record_send(put_peer(at, conn));
}

void tap_record_close(const uiconn_rec *conn)
{
    char *at = record_head("close", conn, peer_bytes(conn));
    at = put_peer(at, conn);
    peers.erase(conn);
    record_send(at);
}

void tap_record_request(const uiconn_rec *conn, unsigned char cmd, const char *payload, int length)
{
    const std::string_view bytes(payload, static_cast<size_t>(length));
    char *at = record_head("request", conn, payload_bytes(bytes.size()));
    at = put(at, ",\"cmd\":");
    at = put_code(at, cmd);
    at = put(at, ",\"length\":");
    at = put_decimal(at, length);
    const command_entry *command = command_find(cmd);
    // A masked screen's page, and whatever its connection sends while it shows.
    if (mode_is_masked(conn->mode) || (command && mode_is_masked(command->mode))) {
        record_send(put_stars(at, bytes.size()));
        return;
    }
    // Commands read their payload as a string: up to its first zero byte.
    const std::string_view text(payload, strnlen(payload, bytes.size()));
    switch (command ? command->payload : PAYLOAD_TEXT) {
    case PAYLOAD_LINES:
        at = put_lines(at, text);
        break;
    case PAYLOAD_ICON:
        at = put_icon(at, bytes);
        break;
    case PAYLOAD_POWER:
        at = put_power(at, text);
        break;
    case PAYLOAD_TEXT:
        at = put(at, ",\"text\":");
        at = put_string(at, text);
        break;
    }
    record_send(put_hex(at, bytes));
}

void tap_record_packet(const uiconn_rec *conn, const unsigned char *packet, int length)
{
    const std::string_view payload(reinterpret_cast<const char *>(packet) + 5,
                                   length > 5 ? static_cast<size_t>(length - 5) : 0);
    char *at = record_head("packet", conn, payload_bytes(payload.size()));
    at = put(at, ",\"type\":");
    at = put_code(at, packet[0]);
    at = put(at, ",\"length\":");
    at = put_decimal(at, static_cast<long long>(payload.size()));
    if (mode_is_masked(conn->mode)) {
        at = put_stars(at, payload.size());
    } else {
        at = put(at, ",\"text\":");
        at = put_string(at, payload);
        at = put_hex(at, payload);
    }
    record_send(at);
}

void tap_record_written(const uiconn_rec *conn, unsigned char type, int length)
{
    char *at = record_head("write", conn, MAX_JSON_CHAR);
    at = put(at, ",\"type\":");
    at = put_code(at, type);
    at = put(at, ",\"length\":");
    record_send(put_decimal(at, length));
}
