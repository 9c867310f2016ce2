// The one JSON string escaper of the service, shared by the response envelope
// and the JSON log encoding, so both write the same bytes:
//   " and \ with a backslash; \n \r \t; other bytes below 0x20 as \u00XX
//   (lower-case hex); < > & as \u003c \u003e \u0026; U+2028 and U+2029 as
//   \u2028 \u2029; every byte that is not part of valid UTF-8 as \ufffd.
//   Everything else, Chinese included, is written as it is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::json {

// Length of the valid UTF-8 sequence that starts at s[i] (1 for ASCII), or 0
// when the bytes there are not valid UTF-8 (overlong, surrogate, cut short).
size_t ValidUtf8Length(std::string_view s, size_t i);

// Appends the UTF-8 encoding of the code point `cp` (at most U+10FFFF).
void AppendUtf8(std::string& out, uint32_t cp);

// Appends `s` to `out` as a quoted JSON string.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace platform::json
