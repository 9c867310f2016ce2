// JSON text to value tree. The reader is iterative (nesting depth costs heap,
// not call stack) and linear in the size of the text. Only the first value of
// the text is read; anything after it is ignored. Numbers are checked against
// the JSON number grammar and kept as their exact text, whatever their size.
// In strings, escapes are decoded (a \u escape of an unpaired surrogate
// becomes U+FFFD) and every other byte is taken as it is.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace platform::json {

// How much of a value a caller needs.
enum class Keep {
  kNothing,  // not even its presence: the value is checked and dropped
  kShape,    // scalars whole; an array or object as an empty one of its type
  kAll,      // the whole value
};

// What to keep of each member of the root object, by its key.
using RootFilter = std::function<Keep(std::string_view key)>;

// The first JSON value of `text`. The error's text is the reader's own message
// with the byte offset where it failed; callers wrap it as their rules say.
Result<Value> Parse(std::string_view text);

// As Parse, but when the root is an object only the members the filter asks
// for are kept, as far as it asks; skipped members cost no memory. A root
// array is kept as an empty array. The text is checked whole either way, so
// the errors are those of Parse.
Result<Value> Parse(std::string_view text, const RootFilter& filter);

}  // namespace platform::json
