/*
 * Cleans URL paths and converts percent-encoded text both ways. PathUnescape and QueryUnescape
 * share one decoder and differ only in how they treat "+". ParseQuery splits the raw query first
 * and decodes each key and value afterwards, so an escaped "&" or "=" stays data; the pairs go
 * into a Values map. Values::Encode runs the other way through QueryEscape, and the sorted map
 * keeps its output independent of the order in which different keys were added.
 */
#include "platform/http/url.h"

#include <string>

#include "platform/binding/bind.h"

namespace platform::http {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // The bounds test must come first: in "%4" i + 2 equals the size, so the escape fails before
      // s[i + 2] is read.
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        // substr stops at the end of the text, so a cut-off escape is quoted as far as it goes.
        std::string_view bad = s.substr(i, 3);
        return Error::New("invalid URL escape " + binding::Quote(bad));
      }
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      // Two here and the loop's own ++i step over the whole escape, so a decoded "%" is not read
      // again: "%2541" gives "%41".
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

namespace {

// True when CleanPath would give `path` back unchanged: rooted, no empty,
// "." or ".." segment, no trailing slash (but "/" itself).
bool IsClean(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  size_t i = 1;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  // Most paths are clean already: one scan, one copy.
  if (IsClean(path)) return std::string(path);
  // Views into `path`, used as a stack: for "/a/./b/../c/" it holds a, then a and b, then a again,
  // then a and c, which gives "/a/c".
  std::vector<std::string_view> segs;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // skip
    } else if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view seg : segs) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) out = "/";
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // A plain char may be negative, and shifting it would then give a negative index into kHex.
    unsigned char u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

// Returns a copy, and "" stands for an absent key as well as an empty first value; All tells the
// two apart.
std::string Values::Get(const std::string& key) const {
  auto it = m_.find(key);
  if (it == m_.end() || it->second.empty()) return std::string();
  return it->second.front();
}

const std::vector<std::string>* Values::All(const std::string& key) const {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : &it->second;
}

void Values::Add(std::string key, std::string value) {
  m_[std::move(key)].push_back(std::move(value));
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [k, vs] : m_) {
    std::string key = QueryEscape(k);
    for (const std::string& v : vs) {
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

void Values::Append(Values&& other) {
  while (!other.m_.empty()) {
    // Taking out the whole map node lets a key that is new here bring its strings along without a
    // copy or an allocation.
    auto node = other.m_.extract(other.m_.begin());
    // One search serves both cases: it finds the equal key, or else the place where the node
    // belongs, which insert takes as its hint.
    auto it = m_.lower_bound(node.key());
    if (it != m_.end() && it->first == node.key()) {
      for (auto& v : node.mapped()) it->second.push_back(std::move(v));
    } else {
      m_.insert(it, std::move(node));
    }
  }
}

Error ParseQuery(std::string_view query, Values& out) {
  Error first;
  size_t pairs = 0;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Tested on the raw text, so an escaped "%3B" passes as data. A pair refused here does not
    // count towards the limit.
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = Error::New("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    // Each pair costs far more memory than its few bytes of text.
    if (++pairs > kMaxQueryPairs) {
      if (!first) {
        first =
            Error::New("too many pairs in query (limit " + std::to_string(kMaxQueryPairs) + ")");
      }
      break;
    }
    // Only the first "=" splits: "a=b=c" gives the key "a" and the value "b=c".
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    Result<std::string> key = QueryUnescape(k);
    if (!key.ok()) {
      if (!first) first = key.error();
      continue;
    }
    Result<std::string> value = QueryUnescape(v);
    if (!value.ok()) {
      if (!first) first = value.error();
      continue;
    }
    out.Add(std::move(*key), std::move(*value));
  }
  return first;
}

}  // namespace platform::http
