// SPDX-License-Identifier: GPL-2.0-only
// The protocol tap's records: the connection's number and peer, the clock,
// and each request's payload decoded the way its command reads it.
#include "core/tap.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>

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

// A JSON string of bytes: each byte above 0x7e stands for the Latin-1
// character of that code, so that any payload gives valid UTF-8.
void put_string(std::string &out, std::string_view bytes)
{
    out += '"';
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c > 0x7e) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

void put_field(std::string &out, const char *name, std::string_view bytes)
{
    out += ",\"";
    out += name;
    out += "\":";
    put_string(out, bytes);
}

void put_number(std::string &out, const char *name, long long value)
{
    out += ",\"";
    out += name;
    out += "\":" + std::to_string(value);
}

void put_hex(std::string &out, std::string_view bytes)
{
    out += ",\"raw\":\"";
    for (unsigned char c : bytes) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", c);
        out += hex;
    }
    out += '"';
}

// The connection's screen, by the name docs/tap.md gives it.
const char *mode_name(int mode)
{
    switch (mode) {
    case MODE_MENU:
        return "menu";
    case MODE_TEXT:
        return "text";
    case MODE_INPUT:
        return "input";
    case MODE_MASKED_INPUT:
        return "masked";
    case MODE_FULL_INPUT:
        return "full-input";
    case MODE_FULL_MASKED_INPUT:
        return "full-masked";
    case MODE_FULL_TEXT:
        return "full-text";
    default:
        return "none";
    }
}

// The fields every record starts with.
std::string record_head(const char *kind, const uiconn_rec *conn)
{
    const auto it = peers.find(conn);
    std::string out = "{\"t\":" + std::to_string(app_now_ms());
    put_field(out, "kind", kind);
    put_number(out, "conn", it == peers.end() ? 0 : static_cast<long long>(it->second.number));
    out += conn->server->focus == conn ? ",\"focus\":true" : ",\"focus\":false";
    out += conn->server->primary == conn ? ",\"primary\":true" : ",\"primary\":false";
    put_field(out, "mode", mode_name(conn->mode));
    put_number(out, "queued", conn->outq_bytes);
    if (dropped)
        put_number(out, "dropped", static_cast<long long>(dropped));
    return out;
}

void record_send(std::string record)
{
    record += "}\n";
    if (app_tap_send(record.data(), record.size()))
        dropped = 0;
    else
        ++dropped;
}

void put_peer(std::string &out, const uiconn_rec *conn)
{
    const auto it = peers.find(conn);
    if (it == peers.end())
        return;
    put_number(out, "pid", it->second.pid);
    put_field(out, "program", it->second.program);
}

// The text of a page or menu, one entry per line.
void put_lines(std::string &out, std::string_view text)
{
    out += ",\"lines\":[";
    for (size_t start = 0, line = 0;; ++line) {
        size_t end = text.find('\n', start);
        if (line)
            out += ',';
        put_string(out, text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    out += ']';
}

// "B": which icon, and its state as the command takes it.
void put_icon(std::string &out, std::string_view payload)
{
    auto sub_code = static_cast<unsigned char>(payload.size() > 0 ? payload[0] : 0);
    auto value = static_cast<unsigned char>(payload.size() > 1 ? payload[1] : 0);
    static const char *const names[] = {nullptr, nullptr, "mute", "volume", "pending"};
    const char *name = sub_code < std::size(names) ? names[sub_code] : nullptr;
    if (!name) {
        put_number(out, "icon", sub_code);
        return;
    }
    put_field(out, "icon", name);
    if (sub_code == 3)
        put_number(out, "level", static_cast<signed char>(value));
    else
        put_field(out, "state", value == 1 ? "on" : "off");
}

// "o": the keyword, as the command compares it.
void put_power(std::string &out, std::string_view text)
{
    for (const char *word : {"lock", "unlock", "dison", "disoff"}) {
        if (strcasecmp(std::string(text).c_str(), word) == 0) {
            put_field(out, "power", word);
            return;
        }
    }
    out += ",\"power\":null";
}

bool page_command(unsigned char cmd) { return cmd && std::strchr("TwiIpPM", cmd); }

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
    std::string out = record_head("open", conn);
    put_peer(out, conn);
    record_send(std::move(out));
}

void tap_record_close(const uiconn_rec *conn)
{
    std::string out = record_head("close", conn);
    put_peer(out, conn);
    peers.erase(conn);
    record_send(std::move(out));
}

void tap_record_request(const uiconn_rec *conn, unsigned char cmd, const char *payload, int length)
{
    std::string out = record_head("request", conn);
    put_field(out, "cmd", std::string_view(reinterpret_cast<const char *>(&cmd), 1));
    put_number(out, "length", length);
    const std::string_view bytes(payload, static_cast<size_t>(length));
    // A masked screen's page, and whatever its connection sends while it shows.
    if (mode_is_masked(conn->mode) || cmd == 'p' || cmd == 'P') {
        put_field(out, "text", std::string(bytes.size(), '*'));
        record_send(std::move(out));
        return;
    }
    // Commands read their payload as a string: up to its first zero byte.
    const std::string_view text(payload, strnlen(payload, bytes.size()));
    if (page_command(cmd))
        put_lines(out, text);
    else if (cmd == 'B')
        put_icon(out, bytes);
    else if (cmd == 'o')
        put_power(out, text);
    else
        put_field(out, "text", text);
    put_hex(out, bytes);
    record_send(std::move(out));
}

void tap_record_packet(const uiconn_rec *conn, const unsigned char *packet, int length)
{
    std::string out = record_head("packet", conn);
    put_field(out, "type", std::string_view(reinterpret_cast<const char *>(packet), 1));
    const std::string_view payload(reinterpret_cast<const char *>(packet) + 5,
                                   length > 5 ? static_cast<size_t>(length - 5) : 0);
    put_number(out, "length", static_cast<long long>(payload.size()));
    if (mode_is_masked(conn->mode)) {
        put_field(out, "text", std::string(payload.size(), '*'));
    } else {
        put_field(out, "text", payload);
        put_hex(out, payload);
    }
    record_send(std::move(out));
}

void tap_record_written(const uiconn_rec *conn, unsigned char type, int length)
{
    std::string out = record_head("write", conn);
    put_field(out, "type", std::string_view(reinterpret_cast<const char *>(&type), 1));
    put_number(out, "length", length);
    record_send(std::move(out));
}
