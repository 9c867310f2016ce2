// Text helpers of the binder: quoting, list rendering, number and duration
// parsing, header key canonical form, JSON text decoding.
#include "platform/core/text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/binding/internal/text.h"
#include "platform/json/escape.h"
#include "platform/json/reader.h"

namespace platform::binding {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// SyntaxError("ParseInt", "x") reads: strconv.ParseInt: parsing "x": invalid syntax. The parsers
// pass the text as they received it, sign included.
Error SyntaxError(const char* fn, std::string_view text) {
  return Error::New(std::string("strconv.") + fn + ": parsing " + Quote(text) + ": invalid syntax");
}

Error RangeError(const char* fn, std::string_view text) {
  return Error::New(std::string("strconv.") + fn + ": parsing " + Quote(text) +
                    ": value out of range");
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Wraps the text in double quotes for error messages. Valid multi-byte UTF-8 is copied unchanged;
// quotes, backslashes, control bytes and malformed bytes are escaped.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c >= 0x80) {
      size_t n = json::ValidUtf8Length(s, i);
      // Only the one malformed byte is escaped and skipped, so a valid character right after it is
      // still recognised.
      if (n == 0) {
        out.append("\\x");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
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
      case '\v':
        out.append("\\v");
        break;
      default:
        // Control bytes without a short escape, and DEL, become two hex digits: byte 0x1b is
        // written as \x1b.
        if (c < 0x20 || c == 0x7f) {
          out.append("\\x");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

// {"a", "b"} becomes "[a b]" and an empty list "[]". Items are not quoted, so one that contains a
// space looks like two.
std::string RenderList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(items[i]);
  }
  out.push_back(']');
  return out;
}

Result<json::Value> DecodeJsonText(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  if (!v.ok()) {
    return Error::Wrap(v.error(),
                       "string: `" + std::string(text) + "`, error: `" + v.error().Text() + "`");
  }
  return v;
}

// Adds up number and unit pairs behind a single optional sign: "1h30m" is 3600000000000 plus
// 1800000000000, or 5400000000000 nanoseconds. The sum is kept as an unsigned magnitude and the
// sign is applied at the end.
Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Error::New("time: invalid duration " + Quote(orig)); };
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative value
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit. The sign is already gone, so "-0" passes too,
  // while "00" goes on and fails for its missing unit.
  if (text == "0") return Duration(0);
  if (text.empty()) return invalid();
  uint64_t total = 0;
  while (!text.empty()) {
    if (!(text[0] == '.' || IsDigit(text[0]))) return invalid();
    size_t i = 0;
    uint64_t whole = 0;
    bool overflow = false;
    while (i < text.size() && IsDigit(text[i])) {
      // The flag stays set once raised, so whatever the multiplication wraps to afterwards does
      // not matter; the check after the fraction rejects the number.
      if (whole > kLimit / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
      if (whole > kLimit) overflow = true;
      ++i;
    }
    const bool has_whole = i > 0;
    uint64_t frac = 0;
    double scale = 1;
    bool has_frac = false;
    if (i < text.size() && text[i] == '.') {
      ++i;
      size_t start = i;
      bool full = false;
      while (i < text.size() && IsDigit(text[i])) {
        // Stops taking digits before frac could pass the limit. scale grows only with the digits
        // taken, so frac / scale remains the right fraction.
        if (!full && frac <= (kLimit - 1) / 10) {
          frac = frac * 10 + static_cast<uint64_t>(text[i] - '0');
          scale *= 10;
        } else {
          full = true;  // further digits are below any unit's resolution
        }
        ++i;
      }
      has_frac = i > start;
    }
    // Digits on one side of the point are enough: ".5s" and "5.s" are accepted, a point alone is
    // not.
    if ((!has_whole && !has_frac) || overflow) return invalid();
    // The unit is everything up to the next digit or point, so a space or an inner sign lands in
    // it: "1h -5m" reports the unknown unit "h -".
    size_t unit_start = i;
    while (i < text.size() && text[i] != '.' && !IsDigit(text[i])) ++i;
    std::string_view unit = text.substr(unit_start, i - unit_start);
    if (unit.empty()) return Error::New("time: missing unit in duration " + Quote(orig));
    uint64_t per;
    if (unit == "ns") {
      per = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      // Besides "us", the prefix may be the micro sign (U+00B5) or the Greek letter mu (U+03BC),
      // both compared as UTF-8 bytes.
      per = 1000;
    } else if (unit == "ms") {
      per = 1000000;
    } else if (unit == "s") {
      per = 1000000000;
    } else if (unit == "m") {
      per = 60ull * 1000000000;
    } else if (unit == "h") {
      per = 3600ull * 1000000000;
    } else {
      return Error::New("time: unknown unit " + Quote(unit) + " in duration " + Quote(orig));
    }
    // Dividing the limit avoids overflow in the multiplication below. For hours the largest whole
    // part is 2562047.
    if (whole > kLimit / per) return invalid();
    whole *= per;
    if (frac > 0) {
      // For "1.5s", frac is 5 and scale 10, so 5 * (1000000000 / 10) adds 500000000 to the
      // 1000000000 already in whole. Any part below a nanosecond is cut off.
      whole +=
          static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(per) / scale));
      if (whole > kLimit) return invalid();
    }
    total += whole;
    if (total > kLimit) return invalid();
    text.remove_prefix(i);
  }
  // Negating while unsigned lets a magnitude of exactly 2^63 become the lowest int64 value, which
  // has no positive counterpart. A positive total must stay one below that, hence the next check.
  if (negative) return Duration(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

namespace internal {

// Decimal only, with one optional sign. The digits are read as an unsigned magnitude and the sign
// is applied last, so the lowest int64 value can be read as well.
Result<int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !IsDigit(digits[0])) return SyntaxError("ParseInt", text);
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (end != digits.data() + digits.size()) {
    // Digits followed by anything else is a syntax error even when the
    // digits alone would overflow.
    for (const char* p = end; p != digits.data() + digits.size(); ++p) {
      if (!IsDigit(*p)) return SyntaxError("ParseInt", text);
    }
  }
  if (ec == std::errc::result_out_of_range) return RangeError("ParseInt", text);
  if (ec != std::errc()) return SyntaxError("ParseInt", text);
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // The negative side reaches one further: "-9223372036854775808" is accepted, the same digits
    // without the sign are out of range.
    if (magnitude > kMaxPositive + 1) return RangeError("ParseInt", text);
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > kMaxPositive) return RangeError("ParseInt", text);
  return static_cast<int64_t>(magnitude);
}

// Takes no sign at all, so "+5" is a syntax error. Every character is checked before converting,
// which makes overlong digits followed by a letter a syntax error and not a range error.
Result<uint64_t> ParseUint64(std::string_view text) {
  if (text.empty() || !IsDigit(text[0])) return SyntaxError("ParseUint", text);
  for (char c : text) {
    if (!IsDigit(c)) return SyntaxError("ParseUint", text);
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return RangeError("ParseUint", text);
  if (ec != std::errc() || end != text.data() + text.size()) return SyntaxError("ParseUint", text);
  return value;
}

Result<double> ParseFloat64(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && body[0] == '+') {
    body.remove_prefix(1);
    // std::from_chars takes a leading '-' but no '+', so the plus is removed by hand. Without this
    // test "+-1" would be read as -1.
    if (!body.empty() && body[0] == '-') return SyntaxError("ParseFloat", text);
  }
  if (body.empty()) return SyntaxError("ParseFloat", text);
  double value = 0;
  auto [end, ec] =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // Tested before the range result, so trailing text is a syntax error even after a number too
  // large for a double.
  if (end != body.data() + body.size()) return SyntaxError("ParseFloat", text);
  if (ec == std::errc::result_out_of_range) {
    // Underflow is not an error: the nearest value (zero or a subnormal) is
    // taken. Only magnitudes beyond the largest double are out of range.
    std::string copy(body);
    errno = 0;
    // strtod needs a terminated string, which a view does not promise, hence the copy. "1e400"
    // comes back infinite and is refused; "1e-400" comes back as zero and is returned.
    double v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return RangeError("ParseFloat", text);
    return v;
  }
  if (ec != std::errc()) return SyntaxError("ParseFloat", text);
  return value;
}

// Accepts just these spellings; "yes", "tRUE" and empty text are syntax errors.
Result<bool> ParseBoolWord(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return SyntaxError("ParseBool", text);
}

// Splits at commas outside brackets and trims each piece: "name,options=[a,b],optional" gives
// three segments, with the brackets kept in the second.
std::vector<std::string> SplitSegments(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  bool in_brackets = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_brackets) {
      // Either closing sign ends the group, as a half-open range like "[1:5)" needs. This is a
      // flag and not a depth, so the first closing sign ends even nested brackets.
      if (c == ')' || c == ']') in_brackets = false;
      current.push_back(c);
      continue;
    }
    switch (c) {
      case '\\':
        // Outside brackets a backslash is dropped and the next character taken literally, so
        // "a\,b" is one segment, "a,b". Inside brackets it is kept, and it takes effect when
        // SplitGrouped splits the contents.
        if (i + 1 < text.size()) current.push_back(text[++i]);
        break;
      case ',':
        out.emplace_back(TrimSpace(current));
        current.clear();
        break;
      case '(':
      case '[':
        in_brackets = true;
        current.push_back(c);
        break;
      default:
        current.push_back(c);
    }
  }
  out.emplace_back(TrimSpace(current));
  // Only an empty last segment is dropped: "a," gives one segment and empty text gives none, but
  // ",a" keeps its empty first one, which ParseTagText relies on for the key.
  if (out.back().empty()) out.pop_back();
  return out;
}

// Strips every opening sign at the front and closing sign at the back, paired or not, so "[a,b]"
// and "a,b" give the same list. MakeDefault uses this for the default of a list of strings.
std::vector<std::string> SplitGrouped(std::string_view text) {
  while (!text.empty() && (text.front() == '(' || text.front() == '[')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ')' || text.back() == ']')) text.remove_suffix(1);
  return SplitSegments(text);
}

}  // namespace internal

}  // namespace platform::binding
