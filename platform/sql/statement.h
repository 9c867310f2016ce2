// Bound statement values and the statement log text: the statement with each
// placeholder replaced by its value written for reading. The log text is only
// ever written to records; the statement sent to the server keeps its
// placeholders and the values travel apart from it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/core/result.h"
#include "platform/sql/types.h"

namespace platform::sql {

// A value bound to one "?": a text, a nullable text (NULL when not valid) or
// an integer.
using Arg = std::variant<std::string, NullableText, int64_t>;

// The statement log text of `query` with `args`. Errors (the statement is
// then not sent):
//   "%d ? in sql, but only %d arguments provided"  (placeholder position, value count)
//   "%d arguments provided, not matching sql"      (placeholder count)
//   "no char after escape char"                    (a quoted run ends in a lone backslash)
// Runs between matching quote characters (', " or `) are copied as they are,
// a backslash inside them escaping the next character; a "?" outside them
// takes the next value. Linear in the size of the query and the values.
Result<std::string> FormatStatement(std::string_view query, std::span<const Arg> args);

// The errors FormatStatement would give, without building the text: for a
// statement whose record is not written.
Error CheckStatement(std::string_view query, std::span<const Arg> args);

// Copies of `args` for a statement record: every text longer than
// `max_bytes` is cut to its first `max_bytes` bytes (back to a whole UTF-8
// character) followed by "...(N bytes)", N its whole length. Numbers and
// NULLs are kept. Linear in the size of the values kept.
std::vector<Arg> CutForRecord(std::span<const Arg> args, size_t max_bytes);

// True for the two placeholder mismatch errors above, which the statement
// breaker accepts.
bool IsPlaceholderMismatch(const Error& e);

}  // namespace platform::sql
