// SPDX-License-Identifier: MIT
// The escapes of the tools' text arguments: uictl's TEXT, a scenario's quoted
// words and the payload of the simulator page's console (sim/web/escapes.js
// decodes the same set, kept equal by a shared table of cases). The set:
//   \n \t \r \0 \\ \"   line end, tab, carriage return, zero byte, backslash, quote
//   \xHH                the byte of two hexadecimal digits
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace uitools {

struct escape {
    char byte = 0;
    std::size_t length = 0;  // characters taken, the backslash too; 0: not an escape of the set
};

// The escape at the start of text, whose first character is a backslash.
escape decode_escape(std::string_view text);

// text with every escape replaced by its byte; a backslash that starts none
// is kept as it is, with what follows it.
std::string unescape(std::string_view text);

// The bytes as the tools print them, which unescape() turns back into them: a
// backslash doubled, control bytes and bytes above 0x7e as \xHH.
std::string printable(std::string_view bytes);

}  // namespace uitools
