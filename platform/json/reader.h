// JSON text to value tree, through RapidJSON's SAX reader with our own
// handler: numbers arrive as their exact text, only the first value of the
// text is read (anything after it is ignored), and nesting depth costs no
// stack (the reader runs iteratively).
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/json/value.h"

namespace platform::json {

// The first JSON value of `text`. The error's text is the reader's own message
// with the byte offset where it failed; callers wrap it as their rules say.
Result<Value> Parse(std::string_view text);

// Compact JSON text of a value, strings escaped by AppendQuoted.
std::string Write(const Value& value);

}  // namespace platform::json
