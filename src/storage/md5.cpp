// SPDX-License-Identifier: GPL-2.0-only
// MD5 message digest as RFC 1321 defines it, written with round tables in
// place of the reference code's unrolled steps.
#include "storage/md5.h"

#include <array>
#include <cstring>

namespace {

// floor(abs(sin(i + 1)) * 2^32) for the 64 steps.
constexpr std::array<uint32_t, 64> step_constant = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left-rotation amounts, four per round.
constexpr int rotation[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n must stay within 1 to 31, since a shift by 32 is undefined; the rotation table holds 4 to 23.
constexpr uint32_t rotate_left(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Writes each word low byte first whatever the host's byte order: 0x67452301 becomes 01 23 45 67.
void encode_le(unsigned char *out, const uint32_t *in, size_t words)
{
    for (size_t i = 0; i < words; i++)
        for (int b = 0; b < 4; b++)
            out[4 * i + b] = static_cast<unsigned char>(in[i] >> (8 * b));
}

}  // namespace

void MD5Init(MD5_CTX *ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    // A zero count also marks the buffer as empty, so its bytes need no clearing.
    ctx->count[0] = ctx->count[1] = 0;
}

void MD5Transform(uint32_t state[4], const unsigned char block[64])
{
    uint32_t x[16];
    // Assembling words from bytes keeps the result independent of host byte order and lets block
    // have any alignment.
    for (int i = 0; i < 16; i++)
        x[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 | uint32_t(block[4 * i + 2]) << 16 |
               uint32_t(block[4 * i + 3]) << 24;

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; i++) {
        const int round = i / 16;
        uint32_t f;
        int word;
        switch (round) {
        case 0:
            f = (b & c) | (~b & d);
            word = i;
            break;
        case 1:
            f = (b & d) | (c & ~d);
            // Each round visits all 16 words in its own order; here steps 16, 17 and 18 take words
            // 1, 6 and 11.
            word = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            word = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            word = (7 * i) % 16;
            break;
        }
        const uint32_t next = b + rotate_left(a + f + step_constant[i] + x[word], rotation[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // Adding to the incoming state, not replacing it, chains this block to those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void MD5Update(MD5_CTX *ctx, const unsigned char *data, size_t len)
{
    // The bit count doubles as the buffer position: after 70 bytes it is 560, and 560 >> 3 = 70
    // leaves 6 bytes pending.
    size_t index = (ctx->count[0] >> 3) & 0x3F;
    const uint32_t low_bits = static_cast<uint32_t>(len << 3);
    ctx->count[0] += low_bits;
    // A sum below its addend has wrapped, so a carry goes to the high word; len >> 29 adds the
    // bits that len << 3 lost.
    if (ctx->count[0] < low_bits)
        ctx->count[1]++;
    ctx->count[1] += static_cast<uint32_t>(len >> 29);

    size_t done = 0;
    const size_t room = 64 - index;
    // Completes the pending block first, then hashes whole blocks straight from data without
    // copying them.
    if (len >= room) {
        memcpy(&ctx->buffer[index], data, room);
        MD5Transform(ctx->state, ctx->buffer);
        for (done = room; done + 64 <= len; done += 64)
            MD5Transform(ctx->state, &data[done]);
        index = 0;
    }
    // The tail waits in the buffer for the next call; with nothing left, memcpy is skipped, so
    // data may be null when len is 0.
    if (len > done)
        memcpy(&ctx->buffer[index], &data[done], len - done);
}

void MD5Final(unsigned char digest[16], MD5_CTX *ctx)
{
    static constexpr unsigned char padding[64] = {0x80};
    unsigned char bits[8];
    // Must precede the padding, because MD5Update counts padding bytes as message too.
    encode_le(bits, ctx->count, 2);

    // Pad to 56 bytes mod 64, then append the length before padding.
    const size_t index = (ctx->count[0] >> 3) & 0x3F;
    // At least one byte is always added: index 3 takes 53, while index 56 takes 64 and spills into
    // another block.
    MD5Update(ctx, padding, index < 56 ? 56 - index : 120 - index);
    // These 8 bytes fill the block exactly, so the last transform runs before the state is read.
    MD5Update(ctx, bits, sizeof bits);
    encode_le(digest, ctx->state, 4);
    // The zeroed state is not MD5's starting state, so ctx needs MD5Init before another message.
    memset(ctx, 0, sizeof *ctx);
}

void MD5(const unsigned char *data, size_t len, unsigned char digest[16])
{
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, data, len);
    MD5Final(digest, &ctx);
}
