// TOML to value tree through toml++. Internal to platform_config; exposed for
// its tests.
#pragma once

#include <string_view>

#include "platform/core/result.h"
#include "platform/json/value.h"

namespace platform::config {

// Tables become objects, arrays lists, strings texts, booleans booleans.
// Integers become their decimal text; floats the shortest text that reads
// back to the same double (1.0 -> "1", as any JSON writer would give it); the
// infinities and not-a-number are kept as text ("inf", "-inf", "nan"), since
// JSON has no such numbers. Dates, times and date-times become their RFC 3339
// text. A parse failure gives toml++'s message with its line and column.
Result<json::Value> DecodeToml(std::string_view text);

}  // namespace platform::config
