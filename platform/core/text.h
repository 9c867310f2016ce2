// Small text helpers shared by the platform libraries.
#pragma once

#include <string_view>

namespace platform {

// `s` without leading and trailing blanks (space, tab, line feed, carriage
// return, vertical tab, form feed).
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace platform
