// URL pieces: path cleaning, percent-decoding, query strings.
//
// Pure functions. Errors are values; their texts are those a client sees in a
// 400 answer, so they are stable.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace platform::http {

// Cleans a URL path: rooted, repeated slashes collapsed, "." and ".." resolved
// (".." never climbs above the root), trailing slash dropped. "" -> "/".
std::string CleanPath(std::string_view path);

// Decodes %XX escapes of a path ("+" stays "+").
Result<std::string> PathUnescape(std::string_view s);
// Decodes %XX escapes of a query component, "+" becomes a blank.
// A bad escape fails with `invalid URL escape "%zz"`.
Result<std::string> QueryUnescape(std::string_view s);
// Escapes a query component: letters, digits and "-_.~" stay, a blank becomes
// "+", every other byte %XX.
std::string QueryEscape(std::string_view s);

// Keys to their values, in the order they came; keys sorted.
class Values {
 public:
  // The first value of `key`, "" when absent.
  std::string Get(const std::string& key) const;
  const std::vector<std::string>* All(const std::string& key) const;
  void Add(std::string key, std::string value);
  // Adds every value of `other` after those already held; strings are moved.
  void Append(Values&& other);
  bool empty() const { return m_.empty(); }
  // "k=v&k=w&x=y": keys in order, each value escaped; ParseQuery reads it
  // back as these values.
  std::string Encode() const;
  const std::map<std::string, std::vector<std::string>>& map() const { return m_; }
  bool operator==(const Values&) const = default;

 private:
  std::map<std::string, std::vector<std::string>> m_;
};

// Pairs one query string or url-encoded form may hold.
inline constexpr size_t kMaxQueryPairs = 100000;

// Parses "a=1&b=2&a=3". Pairs separated by "&"; a pair without "=" has an
// empty value; empty pairs are skipped. Parsing goes on past a bad pair; the
// first error is returned with the pairs that parsed (`out` is filled either
// way). A ";" separator is refused ("invalid semicolon separator in query").
// Past kMaxQueryPairs non-empty pairs parsing stops with an error.
Error ParseQuery(std::string_view query, Values& out);

}  // namespace platform::http
