// SPDX-License-Identifier: GPL-2.0-only
// MD5 message digest (RFC 1321).
#pragma once

#include <cstddef>
#include <cstdint>

struct MD5_CTX {
    uint32_t state[4];
    uint32_t count[2];  // message length in bits, low word first
    unsigned char buffer[64];
};

void MD5Init(MD5_CTX *ctx);
void MD5Update(MD5_CTX *ctx, const unsigned char *data, size_t len);
void MD5Final(unsigned char digest[16], MD5_CTX *ctx);
void MD5Transform(uint32_t state[4], const unsigned char block[64]);
void MD5(const unsigned char *data, size_t len, unsigned char digest[16]);
