// Values shared by rows and bound statement arguments.
#pragma once

#include <string>

namespace platform::sql {

// A text column that may hold NULL: Valid is false for NULL, and String is
// then empty.
struct NullableText {
  std::string String;
  bool Valid = false;

  friend bool operator==(const NullableText&, const NullableText&) = default;
};

}  // namespace platform::sql
