// SPDX-License-Identifier: MIT
// The bytes on the server's socket and the socket's address: the request
// framing and the UNIX socket helpers that the client library, its tools and
// whoever else talks to the server (tests, benchmarks, fuzz targets) share.
// Errors come back as std::error_code or as -1 with errno, as each call says.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/un.h>
#include <system_error>

namespace uiclient {

// The largest request payload the four length digits can carry.
constexpr std::size_t max_payload = 9999;

// One framed request: command byte, four zero-padded decimal digits, payload.
// It replaces what out held; append_request adds to it. Fails with
// errc::payload_too_long (uiclient.h) beyond max_payload, out then unchanged.
std::error_code frame_request(char command, std::string_view payload, std::string &out);

// The same framed request added to the end of batch. Requests gathered this
// way and sent in one write (client::send_batch) reach the server together:
// it carries them out one after the other, and the simulator's settle
// barrier covers them all, so a scenario's next key cannot come between.
// batch is unchanged on failure.
std::error_code append_request(char command, std::string_view payload, std::string &batch);

// address for the UNIX socket at path; false with errno EINVAL (empty path)
// or ENAMETOOLONG (no room for the path and its terminating zero).
bool unix_address(std::string_view path, sockaddr_un &address);

// A stream socket connected to path, or -1 with errno. flags are added to
// SOCK_STREAM | SOCK_CLOEXEC (SOCK_NONBLOCK, say). A signal during the
// connect does not fail it.
int connect_unix(std::string_view path, int flags = 0);

}  // namespace uiclient
