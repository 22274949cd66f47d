// SPDX-License-Identifier: MIT
// A recursive-descent JSON reader (RFC 8259), with a bound on nesting.
#include "json_reader.h"

#include <cstdlib>

namespace uitools {
namespace {

// Turns JSON text into a tree of json_value, or into nothing if any part is malformed. One cursor,
// at, moves forward through the text and is shared by all the reader's methods. value() looks at
// the first character to pick a kind and calls itself for array elements and object members. A
// false result passes straight up to read_json(), so no method puts the cursor back after a
// failure.
constexpr int kMaxDepth = 64;

struct reader {
    std::string_view text;
    size_t at = 0;

    void skip_space()
    {
        while (at < text.size() &&
               (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
            ++at;
    }
    // Skips white space even when c does not follow, but steps over c only on a match, so callers
    // can try one character and then another.
    bool take(char c)
    {
        skip_space();
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    bool word(std::string_view w)
    {
        if (text.substr(at, w.size()) != w)
            return false;
        at += w.size();
        return true;
    }

    static void put_utf8(std::string &out, unsigned code)
    {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            // Three bytes are the longest form needed for four hex digits: 20AC becomes E2 82 AC.
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    bool hex4(unsigned &code)
    {
        if (at + 4 > text.size())
            return false;
        char digits[5] = {text[at], text[at + 1], text[at + 2], text[at + 3], 0};
        char *end = nullptr;
        code = static_cast<unsigned>(std::strtoul(digits, &end, 16));
        at += 4;
        // All four characters must have been used: 12G4 stops at the G and fails.
        return end == digits + 4;
    }

    // A string's bytes: \u0000..\u00ff as one byte each (the tap's way of
    // carrying bytes), others as UTF-8 (surrogates as they come).
    bool string(std::string &out)
    {
        if (!take('"'))
            return false;
        while (at < text.size()) {
            const char c = text[at++];
            if (c == '"')
                return true;
            // Without the cast, bytes from 0x80 up would be negative where char is signed, and
            // UTF-8 text would be refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at >= text.size())
                return false;
            const char e = text[at++];
            static constexpr std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
            // The two tables run in parallel: n is at index 5 of from, and index 5 of to is the
            // newline.
            if (const size_t i = from.find(e); i != std::string_view::npos) {
                out += to[i];
            } else if (unsigned code; e == 'u' && hex4(code)) {
                if (code < 0x100)
                    out += static_cast<char>(code);
                else
                    put_utf8(out, code);
            } else {
                return false;
            }
        }
        return false;
    }

    bool number(double &out)
    {
        const size_t start = at;
        while (at < text.size() &&
               std::string_view("+-0123456789.eE").find(text[at]) != std::string_view::npos)
            ++at;
        // strtod needs a terminated string, which a view into the text is not.
        const std::string digits(text.substr(start, at - start));
        char *end = nullptr;
        out = std::strtod(digits.c_str(), &end);
        // The scan above takes any mix of number characters, so strtod must use them all: 1-2
        // stops at the minus and fails. A character that starts no value leaves digits empty and
        // fails here too.
        return !digits.empty() && end == digits.c_str() + digits.size();
    }

    bool value(json_value &out, int depth)
    {
        skip_space();
        // The outermost value has depth 0, so depth 64 is still read and 65 refused, which limits
        // the recursion on the stack.
        if (at >= text.size() || depth > kMaxDepth)
            return false;
        const char c = text[at];
        if (c == '"') {
            out.kind = json_value::type::string;
            return string(out.string);
        }
        if (c == '[') {
            out.kind = json_value::type::array;
            ++at;
            if (take(']'))
                return true;
            // Each comma demands another value, so [1,] fails; the empty array has to be accepted
            // before the loop.
            do {
                out.array.emplace_back();
                if (!value(out.array.back(), depth + 1))
                    return false;
            } while (take(','));
            return take(']');
        }
        if (c == '{') {
            out.kind = json_value::type::object;
            ++at;
            if (take('}'))
                return true;
            do {
                std::string name;
                skip_space();
                if (!string(name) || !take(':') || !value(out.object[name], depth + 1))
                    return false;
            } while (take(','));
            return take('}');
        }
        if (word("true") || word("false")) {
            out.kind = json_value::type::boolean;
            // word() has moved the cursor, but c still holds the first letter.
            out.boolean = c == 't';
            return true;
        }
        if (word("null"))
            return true;
        out.kind = json_value::type::number;
        return number(out.number);
    }
};

}  // namespace

// The pointer refers into this value's own object and is valid only as long as that entry; null
// means there is no such name.
const json_value *json_value::find(const std::string &name) const
{
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &it->second;
}

std::optional<json_value> read_json(std::string_view text)
{
    reader r{text};
    json_value out;
    if (!r.value(out, 0))
        return std::nullopt;
    r.skip_space();
    // Only white space may follow the value: 1 2 leaves the cursor on the 2 and is refused.
    if (r.at != text.size())
        return std::nullopt;
    return out;
}

}  // namespace uitools
