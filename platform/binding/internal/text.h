// Private text helpers of the binder: number parsers, tag segment splitting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/binding/bind.h"
#include "platform/core/result.h"

namespace platform::binding::internal {

// Number parsers; their errors name the text and say "invalid syntax" or
// "value out of range". Integers are base 10 with an optional sign.
Result<int64_t> ParseInt64(std::string_view text);
Result<uint64_t> ParseUint64(std::string_view text);
Result<double> ParseFloat64(std::string_view text);
// 1, t, T, TRUE, true, True and their false counterparts.
Result<bool> ParseBoolWord(std::string_view text);

// Splits at commas outside ( [ ... ) ], removing backslashes outside
// brackets; segments are trimmed and an empty last segment is dropped.
std::vector<std::string> SplitSegments(std::string_view text);
// Removes every leading ( [ and trailing ) ], then splits as above.
std::vector<std::string> SplitGrouped(std::string_view text);

}  // namespace platform::binding::internal
