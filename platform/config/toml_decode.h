// TOML to value tree through toml++. Internal to platform_config; exposed for
// its tests.
#pragma once

#include <string_view>

#include "platform/core/result.h"
#include "platform/json/value.h"

namespace platform::config {

// Tables become objects, arrays lists, strings texts, booleans booleans;
// dates, times and date-times their RFC 3339 text. A parse failure gives
// toml++'s message with its line and column.
//
// Numbers become the number text the same value has in the YAML and JSON
// readers, so that the three formats load a value they can all write to the
// same record, and fail on it with the same error:
//   - integers (decimal, 0x, 0o, 0b, with "_" and a sign) become the decimal
//     text of their value, as YAML writes its integers: +17 -> 17, 1_000 ->
//     1000, 0x1F -> 31, -0 -> 0. TOML integers are 64-bit; toml++ refuses
//     wider ones.
//   - floats keep the text written in the file (taken through toml++'s
//     source positions), without "_" and without a leading "+", which is
//     then the JSON number text of the same spelling: 18096.0 stays 18096.0
//     (so an integer field refuses it, as it does in YAML and JSON), 1e3
//     stays 1e3, 1_000.5 -> 1000.5, +1.5E+3 -> 1.5E+3.
//   - inf, +inf, -inf, nan, +nan, -nan have no JSON number; they become the
//     texts YAML keeps for its own spellings: ".inf", "-.inf", ".nan".
Result<json::Value> DecodeToml(std::string_view text);

}  // namespace platform::config
