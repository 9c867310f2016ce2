// The JSON writer of answers: walks a value through its record description
// and appends compact JSON, with no intermediate tree.
//
//   records    an object, members in field order; the key is the first segment
//              of the field's "json" tag (the field's name when there is no
//              such tag or the segment is empty); a key "-" leaves the field
//              out; the tag option "omitempty" leaves out an empty value;
//              embedded records without a tag name are flattened
//   lists      an array ([] when empty)
//   maps       an object, keys in byte order ({} when empty)
//   optionals  null when empty, else the target
//   any        a json::Value written as it is (numbers as their text)
//   integers   decimal; durations as nanoseconds; booleans true/false
//   floats     shortest round-trip text, exponent form outside [1e-6, 1e21)
//   strings    platform::json::AppendQuoted
// Everything is written through platform::json::Writer.
//
// Errors (out of band, `out` then holds a partial text): a float that is NaN
// or infinite, a number text in a json::Value that is not a JSON number.
// Thread-safe: it keeps no state.
#pragma once

#include <cstddef>
#include <string>

#include "platform/binding/record.h"
#include "platform/core/error.h"
#include "platform/json/writer.h"

namespace result {

// Writes the value at `value`, which `type` describes, as the next value of `w`.
platform::Error WriteJson(platform::json::Writer& w, const platform::binding::TypeInfo& type,
                          const void* value);

// About the length of the JSON text of the value at `value`, so the output
// can be reserved once: never less than the length when no string in it
// needs an escape and it holds no map or value tree (those are guessed).
// Walks the value's lists and records without writing.
size_t EstimateJson(const platform::binding::TypeInfo& type, const void* value);

// Appends the JSON text of the value at `value`, which `type` describes.
platform::Error AppendJson(std::string& out, const platform::binding::TypeInfo& type,
                           const void* value);

template <class T>
platform::Error AppendJson(std::string& out, const T& value) {
  return AppendJson(out, platform::binding::TypeOf<T>(), &value);
}

using platform::json::IsJsonNumber;

}  // namespace result
