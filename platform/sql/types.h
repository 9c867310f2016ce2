// Values shared by rows and bound statement arguments.
#pragma once

#include <string>
#include <utility>

namespace platform::sql {

// A text column that may hold NULL: Valid is false for NULL, and String is
// then empty.
//
// The constructors keep it from being an aggregate, so a temporary written
// inside a co_await expression is built and destroyed once with every
// compiler we use.
struct NullableText {
  NullableText() = default;
  NullableText(std::string s, bool valid) : String(std::move(s)), Valid(valid) {}

  std::string String;
  bool Valid = false;

  friend bool operator==(const NullableText&, const NullableText&) = default;
};

}  // namespace platform::sql
