// SPDX-License-Identifier: GPL-2.0-only
// The connection list. The list is singly linked, newest first; its head is
// the focus, which owns the screen and the keys.
#include "core/uisvr.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/protocol.h"
#include "core/tap.h"
#include "display/markup.h"

namespace {

constexpr char log_module[] = "uisvr";

}  // namespace

void uisvr_listen_callback(void *context, int events)
{
    auto *server = static_cast<uisvr_rec *>(context);
    if (!(events & APP_READABLE))
        return;

    sockaddr_un peer{};
    socklen_t peer_len = sizeof peer;
    int sock = accept4(server->listen_fd, reinterpret_cast<sockaddr *>(&peer), &peer_len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (sock < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;  // the client gave up before we got to it
        UI_LOG(LOG_SYS_ERROR, "SYS ERROR: %m");
        // Out of descriptors, the pending connection would be reported forever.
        if (errno == EMFILE || errno == ENFILE)
            app_shed_connection(server->listen_fd);
        return;
    }
    uisvr_new_connection(server, sock);
}

void uisvr_new_connection(uisvr_rec *server, int sock)
{
    auto *conn = new (std::nothrow) uiconn_rec{};
    if (!conn) {
        UI_LOG(LOG_FAILED, "FAILED");
        close(sock);
        return;
    }
    if (!server->primary)
        server->primary = conn;
    conn->next = server->focus;
    // A multi-tap character pending on the old focus stays pending there.
    if (server->char_timer)
        stop_timer(server->char_timer);
    server->focus = conn;
    conn->server = server;
    conn->fd = sock;
    register_sock(sock, APP_READABLE, conn, uiconn_callback);
    tap_connection_opened(conn);
}

namespace {

void uiconn_unlink(uiconn_rec *conn)
{
    uisvr_rec *server = conn->server;
    if (server->focus == conn) {
        server->focus = conn->next;
        return;
    }
    for (uiconn_rec *prev = server->focus; prev; prev = prev->next) {
        if (prev->next == conn) {
            prev->next = conn->next;
            return;
        }
    }
}

// Everything uiconn_close does but the redraw.
void uiconn_release(uiconn_rec *conn)
{
    uisvr_rec *server = conn->server;
    if (server->char_timer)
        stop_timer(server->char_timer);

    tap_connection_closed(conn);
    unregister_sock(conn->fd, conn, uiconn_callback);
    close(conn->fd);
    conn->fd = -1;

    uiconn_unlink(conn);
    // The telephony application restarting must get its "R" key back: the
    // next accepted connection becomes primary.
    if (server->primary == conn || !server->focus)
        server->primary = nullptr;

    free_dataqueue(conn);
    delete conn;
}

}  // namespace

void uiconn_close(uiconn_rec *conn)
{
    uisvr_rec *server = conn->server;
    uiconn_release(conn);
    if (server->focus)
        uisvr_update_screen(server);
}

// The socket file goes first, so that a client that sees its connection end
// and connects again finds no server rather than one about to go. The display
// keeps what it shows: nothing is drawn.
void uisvr_terminate(void *context, int signal)
{
    auto *server = static_cast<uisvr_rec *>(context);
    UI_LOG(LOG_INFO, "stopping: SIG%s", sigabbrev_np(signal));
    if (server->listen_fd >= 0) {
        unregister_sock(server->listen_fd, server, uisvr_listen_callback);
        unix_unlisten(server->listen_fd);
        server->listen_fd = -1;
    }
    while (server->focus)
        uiconn_release(server->focus);
    app_quit();
}

// The setting is read only for a redraw that rebuilds the title bar: a page
// of markup outside the full-screen modes. A menu step, say, redraws without.
void uisvr_update_screen(uisvr_rec *server)
{
    const uiconn_rec *conn = server->focus;
    const bool title = !mode_is_full(conn->mode) && is_page_markup(conn->text.get());
    oled_refresh(server, title ? uisvr_title_extension() : nullptr);
}

const char *uisvr_title_extension(void) { return getsyscfg("SIP_LOCAL_PHONE_NUM"); }
