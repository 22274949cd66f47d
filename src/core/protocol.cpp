// SPDX-License-Identifier: GPL-2.0-only
// The client wire protocol. Client sockets are non-blocking: what has arrived
// of a connection is read in one call into its own buffer, and a request is
// carried out only once all of it has arrived, so one slow client cannot hold
// up the others. One request is carried out per readable event and one packet
// written (or continued) per writable event; the rest waits in the buffer, the
// socket or the queue for the next event. A packet queued behind nothing is
// written right after the callback that queued it; the watch asks for writing
// only while a packet waits for room in the socket.
#include "core/protocol.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/socket.h>

#include "core/commands.h"
#include "core/tap.h"

namespace {

constexpr char log_module[] = "uisvr";

enum read_result { READ_DONE, READ_WAIT, READ_ERROR, READ_EOF, READ_REFUSED };

int buffered(const uiconn_rec *conn) { return conn->in_end - conn->in_start; }

const char *request_at(const uiconn_rec *conn) { return conn->in.get() + conn->in_start; }

// The four length digits read the way atoi() reads them: leading blanks and a
// sign allowed, conversion stopping at the first non-digit.
int request_length(const char *header)
{
    char digits[5] = {};
    memcpy(digits, header + 1, 4);
    return static_cast<int>(strtol(digits, nullptr, 10));
}

// At least need bytes of buffer, what has been read of the requests kept.
bool make_room(uiconn_rec *conn, int need)
{
    if (need <= conn->in_size)
        return true;
    owned_buffer bigger(new (std::nothrow) char[need]);
    if (!bigger)
        return false;
    const int kept = buffered(conn);
    if (kept > 0)
        memcpy(bigger.get(), request_at(conn), kept);
    conn->in = std::move(bigger);
    conn->in_size = need;
    conn->in_start = 0;
    conn->in_end = kept;
    return true;
}

// One read of what has arrived into the free end of the buffer, the requests
// not yet carried out moved to its front first.
read_result read_more(uiconn_rec *conn)
{
    const int kept = buffered(conn);
    if (conn->in_start > 0 && kept > 0)
        memmove(conn->in.get(), request_at(conn), kept);
    conn->in_start = 0;
    conn->in_end = kept;
    for (;;) {
        ssize_t n = recv(conn->fd, conn->in.get() + kept, conn->in_size - kept, 0);
        if (n > 0) {
            conn->in_end += static_cast<int>(n);
            return READ_DONE;
        }
        if (n == 0)
            return READ_EOF;
        if (errno != EINTR)
            return (errno == EAGAIN || errno == EWOULDBLOCK) ? READ_WAIT : READ_ERROR;
    }
}

// Whether the request at the front has all arrived, with room made for the
// rest of it when not. READ_REFUSED: a negative length, or no memory.
read_result request_check(uiconn_rec *conn)
{
    if (buffered(conn) < REQUEST_HEADER_SIZE)
        return READ_WAIT;
    const int length = request_length(request_at(conn));
    if (length < 0)
        return READ_REFUSED;
    if (buffered(conn) >= REQUEST_HEADER_SIZE + length)
        return READ_DONE;
    return make_room(conn, REQUEST_HEADER_SIZE + length) ? READ_WAIT : READ_REFUSED;
}

// The request at the front, made whole as far as one read (when may_read) allows.
read_result request_gather(uiconn_rec *conn, bool may_read)
{
    read_result r = request_check(conn);
    if (r != READ_WAIT || !may_read)
        return r;
    r = read_more(conn);
    return r == READ_DONE ? request_check(conn) : r;
}

// Takes the whole request at the front off the buffer: its payload zero-filled
// to length + 128 bytes.
owned_buffer request_take(uiconn_rec *conn, int length)
{
    owned_buffer payload(new (std::nothrow) char[length + REQUEST_PAYLOAD_SLACK]());
    if (!payload)
        return payload;
    memcpy(payload.get(), request_at(conn) + REQUEST_HEADER_SIZE, length);
    conn->in_start += REQUEST_HEADER_SIZE + length;
    if (conn->in_start == conn->in_end)
        conn->in_start = conn->in_end = 0;
    return payload;
}

}  // namespace

process_result uiconn_process_cmd(uiconn_rec *conn, bool may_read)
{
    switch (request_gather(conn, may_read)) {
    case READ_WAIT:
        return PROCESS_OK;
    case READ_ERROR:
        UI_LOG(LOG_SYS_ERROR, "SYS ERROR: %m");
        return PROCESS_READ_ERROR;
    case READ_REFUSED:
        if (buffered(conn) >= REQUEST_HEADER_SIZE && request_length(request_at(conn)) < 0)
            UI_LOG(LOG_FAILED, "request length %d is negative: closing the connection",
                   request_length(request_at(conn)));
        else
            UI_LOG(LOG_FAILED, "FAILED");
        uiconn_close(conn);
        return PROCESS_CLOSED;
    case READ_EOF:
        uiconn_close(conn);
        return PROCESS_CLOSED;
    case READ_DONE:
        break;
    }
    const auto cmd = static_cast<unsigned char>(request_at(conn)[0]);
    const int length = request_length(request_at(conn));
    owned_buffer payload = request_take(conn, length);
    if (!payload) {
        UI_LOG(LOG_FAILED, "FAILED");
        uiconn_close(conn);
        return PROCESS_CLOSED;
    }
    tap_request(conn, cmd, payload.get(), length);
    uiconn_do_command(conn, cmd, std::move(payload), length);
    return PROCESS_OK;
}

namespace {

int element_length(const unsigned char *element) { return element[0] | element[1] << 8; }

void element_done(uiconn_rec *conn)
{
    conn->outq_bytes -= element_length(conn->out_element.get());
    conn->out_element.reset();
    conn->out_sent = 0;
}

// Sends what is left of the packet being written. -1 when the write failed:
// the element is left to the caller to drop.
int uiconn_write(uiconn_rec *conn)
{
    int len = element_length(conn->out_element.get());
    ssize_t n =
        send(conn->fd, conn->out_element.get() + 2 + conn->out_sent, len - conn->out_sent, MSG_NOSIGNAL);
    if (n < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    // A short write keeps the rest at the head of the queue: no torn packets.
    conn->out_sent += n;
    if (conn->out_sent == len) {
        const unsigned char type = conn->out_element[2];
        element_done(conn);
        tap_packet_written(conn, type, len - 5);
    }
    return 0;
}

// The watch asks for writing while a packet waits for room, else for reading.
void watch_output(uiconn_rec *conn)
{
    const bool waits = conn->out_element || !dataqueue_is_empty(&conn->outq);
    if (waits == conn->out_waits)
        return;
    conn->out_waits = waits;
    register_sock(conn->fd, waits ? APP_WRITABLE : APP_READABLE, conn, uiconn_callback);
}

}  // namespace

void uiconn_callback(void *context, int events)
{
    auto *conn = static_cast<uiconn_rec *>(context);
    // Past the queue bound nothing more is served: close at the first event.
    if (conn->closing) {
        uiconn_close(conn);
        return;
    }
    if (events & APP_READABLE) {
        // A new request is read here; the rest of one begun, by the request reader.
        const bool begun = buffered(conn) > 0;
        read_result r = READ_DONE;
        if (!begun) {
            if (!make_room(conn, REQUEST_READ_SIZE)) {
                UI_LOG(LOG_FAILED, "FAILED");
                uiconn_close(conn);
                return;
            }
            r = read_more(conn);
        }
        if (r == READ_EOF) {
            uiconn_close(conn);
            return;
        }
        if (r == READ_ERROR)
            UI_LOG(LOG_SYS_ERROR, "SYS ERROR: %m");
        process_result state = r == READ_DONE ? uiconn_process_cmd(conn, begun) : PROCESS_OK;
        // A request already read, whole or refused, waits for no readable
        // socket: it is dealt with on the next pass.
        if (state == PROCESS_OK && request_check(conn) != READ_WAIT)
            mark_sock_readable(conn->fd);
        // A hang-up with data still to read is not the end yet: what the
        // client sent before it went is carried out, one request per event,
        // and the end of the stream closes the connection. Only a read error
        // with the hang-up ends it here, or the loop would report it forever.
        if ((r == READ_ERROR || state == PROCESS_READ_ERROR) && (events & APP_HANGUP))
            uiconn_close(conn);
        return;
    }
    if (events & APP_WRITABLE) {
        if (!conn->out_element)
            conn->out_element.reset(static_cast<unsigned char *>(dataqueue_getnext(&conn->outq)));
        if (!conn->out_element) {
            watch_output(conn);
            return;
        }
        if (uiconn_write(conn) < 0) {
            UI_LOG(LOG_SYS_ERROR, "SYS ERROR: %m");
            element_done(conn);
        }
        watch_output(conn);
    }
    if (events & APP_HANGUP)
        uiconn_close(conn);
}

int fill_packet(int type, const char *payload, char **packet)
{
    char *buf = static_cast<char *>(malloc(PACKET_BUFFER_SIZE));
    if (!buf)
        return -1;
    size_t n = strlen(payload);
    if (n > PACKET_MAX_PAYLOAD) {
        free(buf);
        return -1;
    }
    buf[0] = static_cast<char>(type & 0xFF);
    snprintf(buf + 1, 5, "%04zu", n);
    memcpy(buf + 5, payload, n);
    buf[5 + n] = '\0';
    *packet = buf;
    return static_cast<int>(n) + 5;
}

int uiconn_write_to_user(uiconn_rec *conn, char *packet_buffer, int len)
{
    const owned_packet packet(reinterpret_cast<unsigned char *>(packet_buffer));
    if (conn->closing)
        return -1;
    // A client that never reads must not make the server's memory grow without bound.
    if (conn->outq_bytes + len > OUTQ_LIMIT_BYTES) {
        UI_LOG(LOG_FAILED, "output queue of client %d passed %d bytes: closing the connection", conn->fd,
               OUTQ_LIMIT_BYTES);
        conn->closing = 1;
        // The hang-up this causes closes the connection from its own callback.
        shutdown(conn->fd, SHUT_RDWR);
        conn->out_waits = false;
        register_sock(conn->fd, APP_READABLE, conn, uiconn_callback);
        return -1;
    }
    owned_packet element(static_cast<unsigned char *>(malloc(len + 4)));
    if (!element) {
        UI_LOG(LOG_FAILED, "FAILED");
        return -1;
    }
    element[0] = len & 0xFF;
    element[1] = (len >> 8) & 0xFF;
    memcpy(element.get() + 2, packet.get(), len);
    if (dataqueue_is_empty(&conn->outq) && !conn->out_element)
        mark_sock_writable(conn->fd);
    if (dataqueue_add(&conn->outq, element.get()) < 0) {
        UI_LOG(LOG_FAILED, "FAILED");
        return -1;
    }
    // The queue holds it now, until free_dataqueue() or its write.
    element.release();
    conn->outq_bytes += len;
    tap_packet(conn, packet.get(), len);
    return 0;
}

void free_dataqueue(uiconn_rec *conn)
{
    if (conn->out_element)
        element_done(conn);
    while (!dataqueue_is_empty(&conn->outq))
        owned_packet(static_cast<unsigned char *>(dataqueue_getnext(&conn->outq)));
    dataqueue_empty(&conn->outq);
    conn->outq_bytes = 0;
}

int uiconn_send_packet(uiconn_rec *conn, int type, const char *payload)
{
    char *packet = nullptr;
    int len = fill_packet(type, payload, &packet);
    if (len <= 0)
        return -1;
    return uiconn_write_to_user(conn, packet, len);
}
