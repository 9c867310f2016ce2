// Small text helpers shared by the platform libraries. Case folding is ASCII
// only, whatever the locale: the texts it serves (header names, keys, file
// extensions) are ASCII by their rules.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// `s` without leading bytes found in `cutset`.
inline std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  size_t b = s.find_first_not_of(cutset);
  return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

// `s` without trailing bytes found in `cutset`.
inline std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  size_t e = s.find_last_not_of(cutset);
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

// `s` without leading and trailing bytes found in `cutset`.
inline std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

// `s` without leading and trailing blanks (space, tab, line feed, carriage
// return, vertical tab, form feed).
inline std::string_view TrimSpace(std::string_view s) { return Trim(s, " \t\n\r\v\f"); }

inline char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `s` with A-Z lowered; every other byte as it is.
inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

// `s` with its first byte lowered when it is A-Z: the form of system error
// texts in this service's messages ("no such file or directory").
inline std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = ToLower(s[0]);
  return s;
}

// Equal but for the case of A-Z.
// The canonical form of a header name: the first letter and every letter
// after a hyphen upper-case, all other letters lower-case ("x-user-id" ->
// "X-User-Id"); other bytes are kept as they are.
inline std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

}  // namespace platform
