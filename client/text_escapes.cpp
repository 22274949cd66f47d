// SPDX-License-Identifier: MIT
// The text escapes, one table of the one-character ones.
#include "text_escapes.h"

#include <cstdio>

namespace uitools {
namespace {

struct named_escape {
    char name;
    char byte;
};
constexpr named_escape named_escapes[] = {
    {'n', '\n'}, {'t', '\t'}, {'r', '\r'}, {'0', '\0'}, {'\\', '\\'}, {'"', '"'},
};

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

// A length of 0 is the only sign of failure; byte cannot serve, because \0 decodes to a zero byte.
escape decode_escape(std::string_view text)
{
    if (text.size() < 2 || text[0] != '\\')
        return {};
    if (text[1] == 'x') {
        // The size checks keep a short text from being read past its end: \x4 is refused whole.
        // For \x41 the digits give 4 * 16 + 1 = 65, the letter A, with 4 characters taken.
        const int high = text.size() > 2 ? hex_digit(text[2]) : -1;
        const int low = text.size() > 3 ? hex_digit(text[3]) : -1;
        if (high < 0 || low < 0)
            return {};
        return {static_cast<char>(high * 16 + low), 4};
    }
    for (const named_escape &e : named_escapes)
        if (text[1] == e.name)
            return {e.byte, 2};
    return {};
}

std::string unescape(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const escape e = text[i] == '\\' ? decode_escape(text.substr(i)) : escape{};
        // A backslash that starts no escape is copied alone, and the scan goes on at the character
        // after it.
        out += e.length ? e.byte : text[i];
        i += e.length ? e.length : 1;
    }
    return out;
}

std::string printable(std::string_view bytes)
{
    std::string out;
    // Unsigned matters: as a signed char, 0xc3 would be negative and %02x would print it as
    // ffffffc3.
    for (const unsigned char c : bytes) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace uitools
