/*
 * Writes JSON strings, and checks and encodes UTF-8. AppendQuoted walks its input once and leaves
 * unchanged bytes in a pending run, which it copies in one go when an escape interrupts it or the
 * input ends. Bytes of 0x80 and above go through ValidUtf8Length, whose answer decides whether
 * they stay in the run or are replaced.
 */
#include "platform/json/escape.h"

#include <array>
#include <cstdint>

namespace platform::json {

namespace {

// The bytes that are not copied as they are: controls, the quote, the
// backslash, < > &, and every byte of 0x80 and above (checked as UTF-8). A
// table, so the common run of plain bytes costs one load per byte.
constexpr std::array<bool, 256> kNeedsWork = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
  }
  return t;
}();

// The uint8_t parameter keeps the index within the table's 256 entries; a signed char could be
// negative.
bool NeedsWork(uint8_t c) { return kNeedsWork[c]; }

}  // namespace

// `i` must be inside `s`, as the first byte is read unchecked; cont checks the bounds of the later
// ones.
size_t ValidUtf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  uint8_t c = b(i);
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    uint8_t c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    uint8_t c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// U+20AC, for example, takes the three-byte branch and gives E2 82 AC. Surrogates are not checked
// here, so the caller must replace them first.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  size_t run = 0;  // start of the pending run of bytes copied as they are
  while (i < s.size()) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (!NeedsWork(c)) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t n = ValidUtf8Length(s, i);
      // U+2028 is E2 80 A8 and U+2029 is E2 80 A9. Testing n == 3 first guarantees that both later
      // bytes exist.
      if (n == 3 && c == 0xE2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
          (static_cast<uint8_t>(s[i + 2]) == 0xA8 || static_cast<uint8_t>(s[i + 2]) == 0xA9)) {
        out.append(s.data() + run, i - run);
        out.append(static_cast<uint8_t>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
        run = i;
        continue;
      }
      if (n > 0) {
        i += n;
        continue;
      }
      out.append(s.data() + run, i - run);
      // Only one byte is consumed, so the scan can pick up a valid sequence right after it. A lone
      // E2 82 at the end gives two replacements.
      out.append("\\ufffd");
      ++i;
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, i - run);
  out.push_back('"');
}

}  // namespace platform::json
