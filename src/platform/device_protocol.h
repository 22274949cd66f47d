// SPDX-License-Identifier: GPL-2.0-only
// The device protocol: what the device layer sends a simulated device (a UNIX
// stream socket) and what it gets back. Shared by the server's socket-backed
// devices (device_socket.cpp) and the emulator that serves them (sim/emu/).
// Integers are little-endian: the structs go on the wire as they lie in memory.
#pragma once

#include <bit>

static_assert(std::endian::native == std::endian::little, "the device protocol is little-endian");

enum : unsigned { DEV_OP_IOCTL_PTR = 1, DEV_OP_IOCTL_INT = 2, DEV_OP_WRITE = 3 };

// Followed by length bytes: what an ioctl's pointer argument points to, or
// the bytes written.
struct dev_request_header {
    unsigned op;
    unsigned request;
    int value;  // an ioctl's integer argument
    unsigned length;
};

// What the system call returns, and the errno to report when that is -1.
struct dev_reply {
    int result;
    int error;
};

static_assert(sizeof(dev_request_header) == 16 && sizeof(dev_reply) == 8);
