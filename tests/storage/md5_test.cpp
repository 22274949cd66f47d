// SPDX-License-Identifier: GPL-2.0-only
// MD5 against the RFC 1321 test suite and messages around the padding
// boundary, one-shot and fed in pieces.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "storage/md5.h"

namespace {

struct md5_case {
    std::string message;
    const char *hex;
};

const md5_case md5_cases[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    // Lengths where the padding and the bit count fall on either side of a block end.
    {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
    {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
    {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
    {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
    {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
    {std::string(128, 'a'), "e510683b3f5ffe4093d021808bc6ff70"},
    {std::string(1000, 'a'), "cabe45dcc9ae5b66ba86600cca6b8ba8"},
};

std::string hex(const unsigned char digest[16])
{
    std::string out;
    char two[3];
    for (int i = 0; i < 16; i++) {
        snprintf(two, sizeof two, "%02x", digest[i]);
        out += two;
    }
    return out;
}

const unsigned char *bytes(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }

TEST(Md5, OneShotMatchesTheTestSuite)
{
    for (const md5_case &c : md5_cases) {
        unsigned char digest[16];
        MD5(bytes(c.message), c.message.size(), digest);
        EXPECT_EQ(hex(digest), c.hex) << "length " << c.message.size();
    }
}

// Pieces of every size from 1 to 70 bytes cross the 64-byte buffer at every offset.
TEST(Md5, IncrementalUpdatesMatchOneShot)
{
    for (const md5_case &c : md5_cases) {
        for (size_t piece = 1; piece <= 70; piece++) {
            MD5_CTX ctx;
            MD5Init(&ctx);
            for (size_t at = 0; at < c.message.size(); at += piece)
                MD5Update(&ctx, bytes(c.message) + at, std::min(piece, c.message.size() - at));
            MD5Update(&ctx, nullptr, 0);
            unsigned char digest[16];
            MD5Final(digest, &ctx);
            ASSERT_EQ(hex(digest), c.hex) << "length " << c.message.size() << ", pieces of " << piece;
        }
    }
}

}  // namespace
