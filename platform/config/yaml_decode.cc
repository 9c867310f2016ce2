#include "platform/config/yaml_decode.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <array>
#include <cstdio>
#include <exception>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/json/escape.h"

namespace platform::config {
namespace {

constexpr std::array<std::string_view, 5> kNulls = {"", "~", "null", "Null", "NULL"};
constexpr std::array<std::string_view, 11> kTrues = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                                     "True", "TRUE", "on",  "On",  "ON"};
constexpr std::array<std::string_view, 11> kFalses = {"n",     "N",     "no",  "No",  "NO", "false",
                                                      "False", "FALSE", "off", "Off", "OFF"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view s) {
  for (std::string_view e : set) {
    if (e == s) return true;
  }
  return false;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Every character of s is a digit of `base` or "_".
bool DigitsOrSeparators(std::string_view s, unsigned base) {
  for (char c : s) {
    if (c != '_' && DigitValue(c) >= static_cast<int>(base)) return false;
  }
  return true;
}

// A non-negative integer as decimal digits, most significant first. Kept as
// text so that no width limits what the file may say; the binder checks the
// field's width later. Each step costs the current length, so a conversion
// is quadratic in the number's length: every step is charged to the
// document's allowance and the conversion stops when it runs out.
class Decimal {
 public:
  explicit Decimal(size_t& work) : work_(work) {}

  // Starts from decimal digits without leading zeros.
  void Assign(std::string digits) { digits_ = std::move(digits); }

  bool MulAdd(unsigned base, unsigned add) {
    if (work_ < digits_.size()) {
      work_ = 0;
      return false;
    }
    work_ -= digits_.size();
    unsigned carry = add;
    for (auto it = digits_.rbegin(); it != digits_.rend(); ++it) {
      unsigned v = static_cast<unsigned>(*it - '0') * base + carry;
      *it = static_cast<char>('0' + v % 10);
      carry = v / 10;
    }
    while (carry != 0) {
      digits_.insert(digits_.begin(), static_cast<char>('0' + carry % 10));
      carry /= 10;
    }
    size_t nz = digits_.find_first_not_of('0');
    digits_.erase(0, nz == std::string::npos ? digits_.size() - 1 : nz);
    return true;
  }
  const std::string& text() const { return digits_; }
  bool zero() const { return digits_ == "0"; }

 private:
  size_t& work_;
  std::string digits_ = "0";
};

// What a scalar resolves to, before it becomes a value.
enum class Kind { kText, kNumber, kTooLong };

struct Resolved {
  Kind kind = Kind::kText;
  std::string number;
};

Resolved Text() { return {}; }
Resolved TooLong() { return {Kind::kTooLong, {}}; }
Resolved Number(std::string n) { return {Kind::kNumber, std::move(n)}; }

// Digits of `base` with "_" separators (already checked) into d.
bool Accumulate(std::string_view s, unsigned base, Decimal& d) {
  for (char c : s) {
    if (c == '_') continue;
    if (!d.MulAdd(base, static_cast<unsigned>(DigitValue(c)))) return false;
  }
  return true;
}

// Decimal digits with "_" removed and leading zeros dropped ("0" when none
// are left). Linear: base 10 needs no conversion.
std::string PlainDecimal(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '_' && !(out.empty() && c == '0')) out.push_back(c);
  }
  return out.empty() ? "0" : out;
}

// "head(:[0-5]?[0-9])+" with head already checked as decimal digits and "_".
// Checks the components, then converts.
Resolved Sexagesimal(std::string_view head, std::string_view parts, size_t& work,
                     std::string* whole) {
  std::vector<unsigned> values;
  while (!parts.empty()) {
    // parts is ":x" or ":xy" followed by more.
    if (parts[0] != ':') return Text();
    parts.remove_prefix(1);
    size_t n = 0;
    while (n < parts.size() && parts[n] != ':') ++n;
    std::string_view p = parts.substr(0, n);
    if (p.empty() || p.size() > 2 || !IsDigit(p.back())) return Text();
    if (p.size() == 2 && (p[0] < '0' || p[0] > '5')) return Text();
    unsigned v = 0;
    for (char c : p) v = v * 10 + static_cast<unsigned>(c - '0');
    values.push_back(v);
    parts.remove_prefix(n);
  }
  if (values.empty()) return Text();
  // The head is decimal text already; only the base 60 steps cost work.
  Decimal d(work);
  d.Assign(PlainDecimal(head));
  for (unsigned v : values) {
    if (!d.MulAdd(60, v)) return TooLong();
  }
  *whole = d.text();
  return Number({});
}

// Integers:
//   [-+]?0b[0-1_]+  [-+]?0[0-7_]+  [-+]?(0|[1-9][0-9_]*)  [-+]?0x[0-9a-fA-F_]+
//   [-+]?[1-9][0-9_]*(:[0-5]?[0-9])+
// `s` is without its sign. Written as decimal text.
Resolved ResolveInteger(bool negative, std::string_view s, size_t& work) {
  auto sign = [negative](std::string digits) {
    return Number((negative && digits != "0" ? "-" : "") + digits);
  };
  auto convert = [&](std::string_view digits, unsigned base) {
    Decimal d(work);
    if (!Accumulate(digits, base, d)) return TooLong();
    return sign(d.text());
  };
  if (s.empty()) return Text();
  if (s.size() > 2 && s[0] == '0' && s[1] == 'b') {
    return DigitsOrSeparators(s.substr(2), 2) ? convert(s.substr(2), 2) : Text();
  }
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') {
    return DigitsOrSeparators(s.substr(2), 16) ? convert(s.substr(2), 16) : Text();
  }
  if (s == "0") return sign("0");
  if (s[0] == '0') return DigitsOrSeparators(s.substr(1), 8) ? convert(s.substr(1), 8) : Text();
  if (s[0] < '1' || s[0] > '9') return Text();
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) {
    return DigitsOrSeparators(s, 10) ? sign(PlainDecimal(s)) : Text();
  }
  std::string_view head = s.substr(0, colon);
  if (!DigitsOrSeparators(head, 10)) return Text();
  std::string whole;
  Resolved r = Sexagesimal(head, s.substr(colon), work, &whole);
  if (r.kind != Kind::kNumber) return r;
  return sign(whole);
}

// Floats (the infinities and not-a-number are left to the caller):
//   [-+]?([0-9][0-9_]*)?\.[0-9.]*([eE][-+][0-9]+)?      base 10
//   [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*           base 60
// `s` is without its sign. Written as JSON number text: the integer part
// without "_" and leading zeros ("0" when empty), the fraction ("0" when
// empty), the exponent as written. A base 10 form with a second "." (the
// regular expression admits 1.2.3) or without any digit (".", ".e+1") has no
// value as a number and stays text: 127.0.0.1 is a host, not a float.
Resolved ResolveFloat(bool negative, std::string_view s, size_t& work) {
  std::string out = negative ? "-" : "";
  size_t dot = s.find('.');
  if (dot == std::string_view::npos) return Text();
  std::string_view int_part = s.substr(0, dot);
  std::string_view rest = s.substr(dot + 1);

  size_t colon = int_part.find(':');
  if (colon != std::string_view::npos) {
    std::string_view head = int_part.substr(0, colon);
    if (head.empty() || !IsDigit(head[0]) || !DigitsOrSeparators(head, 10)) return Text();
    if (!DigitsOrSeparators(rest, 10)) return Text();
    std::string whole;
    Resolved r = Sexagesimal(head, int_part.substr(colon), work, &whole);
    if (r.kind != Kind::kNumber) return r;
    std::string frac;
    for (char c : rest) {
      if (c != '_') frac.push_back(c);
    }
    return Number(out + whole + "." + (frac.empty() ? "0" : frac));
  }

  if (!int_part.empty() && (!IsDigit(int_part[0]) || !DigitsOrSeparators(int_part, 10)))
    return Text();
  size_t frac_end = 0;
  while (frac_end < rest.size() && (IsDigit(rest[frac_end]) || rest[frac_end] == '.')) ++frac_end;
  std::string_view frac = rest.substr(0, frac_end);
  std::string_view exponent = rest.substr(frac_end);
  if (!exponent.empty()) {
    if (exponent.size() < 3 || (exponent[0] != 'e' && exponent[0] != 'E') ||
        (exponent[1] != '+' && exponent[1] != '-')) {
      return Text();
    }
    for (char c : exponent.substr(2)) {
      if (!IsDigit(c)) return Text();
    }
  }
  if (frac.find('.') != std::string_view::npos) return Text();
  bool int_digits = int_part.find_first_of("0123456789") != std::string_view::npos;
  if (!int_digits && frac.empty()) return Text();
  out += PlainDecimal(int_part);
  out += ".";
  out += frac.empty() ? std::string_view("0") : frac;
  out += exponent;
  return Number(std::move(out));
}

}  // namespace

Result<json::Value> ResolvePlainScalar(std::string_view text, size_t* digit_work) {
  if (OneOf(kNulls, text)) return json::Value::Null();
  if (OneOf(kTrues, text)) return json::Value::Bool(true);
  if (OneOf(kFalses, text)) return json::Value::Bool(false);

  size_t own_work = kMaxDigitWork;
  size_t& work = digit_work != nullptr ? *digit_work : own_work;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  Resolved r = ResolveInteger(negative, s, work);
  if (r.kind == Kind::kText) r = ResolveFloat(negative, s, work);
  switch (r.kind) {
    case Kind::kNumber:
      return json::Value::Number(std::move(r.number));
    case Kind::kTooLong:
      return Error::New("numbers in base 2, 8, 16 or 60 are too long to convert");
    case Kind::kText:
      break;
  }
  return json::Value::String(std::string(text));
}

namespace {

// Aliases let a small document expand without bound. Every value made counts
// against kMaxValues, the copies made for anchors and aliases included; the
// text those copies carry counts against kMaxCopiedBytes. Both are far above
// anything a configuration file holds, and they keep the tree within a fixed
// size however the file nests its anchors.
constexpr size_t kMaxValues = 1'000'000;
constexpr size_t kMaxCopiedBytes = size_t{4} << 20;

bool ResolvesAsPlain(const std::string& tag) {
  return tag == "?" || tag == "tag:yaml.org,2002:null" || tag == "tag:yaml.org,2002:bool" ||
         tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float";
}

std::string Where(const YAML::Mark& m) {
  if (m.is_null()) return "";
  return " at line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1);
}

// yaml-cpp refuses a surrogate in a "\u" or "\U" escape of a double-quoted
// scalar, paired or not. Such escapes are decoded here instead, the way
// lenient JSON readers do: a high surrogate escape directly followed by a low
// one is the code point of the pair; any other surrogate is U+FFFD.
//
// Before parsing, the backslash of every escape-shaped "\uXXXX", "\UXXXXXXXX"
// or "\xXX" whose value is a surrogate or U+0001 is replaced by the byte 0x01
// (the length stays the same, so marks stay right). Where the text is a
// double-quoted scalar, yaml-cpp then passes the escape through as plain
// characters and DecodeMarkedEscapes reads it; anywhere else the text was
// literal, and RestoreBackslashes puts the backslash back. The document holds
// no 0x01 of its own (control characters are refused first), and escapes
// that would decode to U+0001 are marked too, so every 0x01 in a value is a
// mark.
constexpr char kMark = '\x01';

std::optional<uint32_t> HexValue(std::string_view s) {
  uint32_t v = 0;
  for (char c : s) {
    int d = DigitValue(c);
    if (d > 15) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  return v;
}

// The length of the escape body after the backslash at text[i] ("u" and four
// digits, "U" and eight, "x" and two) and its value; 0 when it is not one.
size_t EscapeAt(std::string_view text, size_t i, uint32_t* value) {
  if (i + 1 >= text.size()) return 0;
  size_t digits = text[i + 1] == 'u' ? 4 : text[i + 1] == 'U' ? 8 : text[i + 1] == 'x' ? 2 : 0;
  if (digits == 0 || i + 2 + digits > text.size()) return 0;
  std::optional<uint32_t> v = HexValue(text.substr(i + 2, digits));
  if (!v) return 0;
  *value = *v;
  return 1 + digits;
}

bool IsSurrogate(uint32_t v) { return v >= 0xD800 && v <= 0xDFFF; }

// Marks the escapes described above; true when any was marked. A backslash
// preceded by an odd run of backslashes is itself escaped and left alone.
bool MarkEscapes(std::string& text) {
  bool any = false;
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      run = 0;
      continue;
    }
    uint32_t v = 0;
    if (run % 2 == 0 && EscapeAt(text, i, &v) != 0 && (IsSurrogate(v) || v == 1)) {
      text[i] = kMark;
      any = true;
      run = 0;
      continue;
    }
    ++run;
  }
  return any;
}

void RestoreBackslashes(std::string& value) {
  for (char& c : value) {
    if (c == kMark) c = '\\';
  }
}

std::string DecodeMarkedEscapes(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    uint32_t v = 0;
    size_t len = value[i] == kMark ? EscapeAt(value, i, &v) : 0;
    if (len == 0) {
      out.push_back(value[i++]);
      continue;
    }
    i += 1 + len;
    if (v >= 0xD800 && v <= 0xDBFF && i < value.size() && value[i] == kMark) {
      uint32_t low = 0;
      size_t low_len = EscapeAt(value, i, &low);
      if (low_len != 0 && low >= 0xDC00 && low <= 0xDFFF) {
        json::AppendUtf8(out, 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00));
        i += 1 + low_len;
        continue;
      }
    }
    json::AppendUtf8(out, IsSurrogate(v) ? 0xFFFD : v);
  }
  return out;
}

// Whether the node whose mark is at `pos` (its properties first, if any) is
// a double-quoted scalar.
bool DoubleQuotedAt(std::string_view text, size_t pos) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  auto ends_token = [&](char c) {
    return is_space(c) || c == ',' || c == '[' || c == ']' || c == '{' || c == '}';
  };
  while (pos < text.size()) {
    char c = text[pos];
    if (is_space(c)) {
      ++pos;
    } else if (c == '#' && pos > 0 && is_space(text[pos - 1])) {
      while (pos < text.size() && text[pos] != '\n') ++pos;
    } else if (c == '!' && pos + 1 < text.size() && text[pos + 1] == '<') {
      while (pos < text.size() && text[pos] != '>') ++pos;
      ++pos;
    } else if (c == '&' || c == '!') {
      while (pos < text.size() && !ends_token(text[pos])) ++pos;
    } else {
      return c == '"';
    }
  }
  return false;
}

// Builds the value tree from yaml-cpp's parser events. yaml-cpp's own node
// graph checks every new mapping key against all earlier ones, which makes a
// large file take minutes; here each open mapping keeps a hash index.
class Builder : public YAML::EventHandler {
 public:
  // `text` is what the parser reads; `marked` tells whether MarkEscapes
  // changed it.
  Builder(std::string_view text, bool marked) : text_(text), marked_(marked) {}

  Error error;
  std::optional<json::Value> root;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Complete(mark, json::Value::Null(), Size{1, 0}, anchor, KeyForm::kNull);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (error) return;
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      Fail("yaml: alias" + Where(mark) + " refers to a node that is not complete");
      return;
    }
    // Counted before the copy, so that an alias bomb is refused cheaply.
    if (!Charge(it->second.size, true)) return;
    Place(mark, it->second.value, it->second.size, KeyForm::kValue);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    if (error) return;
    std::string text = value;
    if (marked_ && text.find(kMark) != std::string::npos) {
      if (tag != "?" && mark.pos >= 0 && DoubleQuotedAt(text_, static_cast<size_t>(mark.pos))) {
        text = DecodeMarkedEscapes(text);
      } else {
        RestoreBackslashes(text);
      }
    }
    json::Value v;
    if (ResolvesAsPlain(tag)) {
      Result<json::Value> r = ResolvePlainScalar(text, &digit_work_);
      if (!r.ok()) {
        Fail("yaml: " + r.error().Text() + " (stopped" + Where(mark) + ")");
        return;
      }
      v = std::move(r).value();
    } else {
      v = json::Value::String(std::move(text));
    }
    bool merge = tag == "?" && value == "<<";
    Size size{1, v.is_string() || v.is_number() ? v.text().size() : 0};
    Complete(mark, std::move(v), size, anchor, merge ? KeyForm::kMerge : KeyForm::kValue);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(mark, json::Value::MakeArray(), anchor);
  }
  void OnSequenceEnd() override { Close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(mark, json::Value::MakeObject(), anchor);
  }
  void OnMapEnd() override {
    if (error || frames_.empty()) return;
    Frame& f = frames_.back();
    // The merged values are this mapping's own copies: they are moved, not
    // copied again.
    for (auto& [source, mark] : f.merges) {
      if (source.is_object()) {
        MergeFrom(f, std::move(source));
      } else if (source.is_array()) {
        for (json::Value& item : source.array()) {
          if (!item.is_object()) {
            Fail("yaml: map merge" + Where(mark) + " requires a mapping or a list of mappings");
            return;
          }
          MergeFrom(f, std::move(item));
        }
      } else {
        Fail("yaml: map merge" + Where(mark) + " requires a mapping or a list of mappings");
        return;
      }
    }
    f.merges.clear();
    Close();
  }

 private:
  enum class KeyForm { kValue, kNull, kMerge };

  // What a subtree holds: its values and the bytes of its texts and keys.
  struct Size {
    size_t values = 0;
    size_t bytes = 0;
    Size& operator+=(const Size& o) {
      values += o.values;
      bytes += o.bytes;
      return *this;
    }
  };

  struct Stored {
    json::Value value;
    Size size;
  };

  struct Frame {
    json::Value value;  // an array or an object
    YAML::anchor_t anchor;
    YAML::Mark mark;
    Size size{1, 0};  // inside, itself included
    // Mappings only.
    bool have_key = false;
    bool merge_key = false;
    std::string key;
    std::unordered_map<std::string, size_t> index;
    std::vector<std::pair<json::Value, YAML::Mark>> merges;
  };

  std::string_view text_;
  bool marked_;
  std::vector<Frame> frames_;
  std::unordered_map<YAML::anchor_t, Stored> anchors_;
  size_t values_ = 0;
  size_t copied_bytes_ = 0;
  size_t digit_work_ = kMaxDigitWork;

  void Fail(std::string text) {
    if (!error) error = Error::New(std::move(text));
  }

  // Counts values made (and, for copies, the bytes they carry) before they
  // are made.
  bool Charge(const Size& s, bool copy) {
    values_ += s.values;
    if (values_ > kMaxValues) {
      Fail("yaml: document expands to more than " + std::to_string(kMaxValues) + " values");
      return false;
    }
    if (copy) {
      copied_bytes_ += s.bytes;
      if (copied_bytes_ > kMaxCopiedBytes) {
        Fail("yaml: aliases copy more than " + std::to_string(kMaxCopiedBytes) + " bytes of text");
        return false;
      }
    }
    return true;
  }

  void Open(const YAML::Mark& mark, json::Value v, YAML::anchor_t anchor) {
    if (error || !Charge(Size{1, 0}, false)) return;
    if (!frames_.empty() && frames_.back().value.is_object() && !frames_.back().have_key) {
      Fail("yaml: mapping key" + Where(mark) + " is not a scalar");
      return;
    }
    Frame f;
    f.value = std::move(v);
    f.anchor = anchor;
    f.mark = mark;
    frames_.push_back(std::move(f));
  }

  void Close() {
    if (error || frames_.empty()) return;
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    if (f.anchor != 0) {
      // The anchor keeps its own copy for later aliases; nested anchors copy
      // their subtree once per level, so the copy is charged too.
      if (!Charge(f.size, true)) return;
      anchors_[f.anchor] = Stored{f.value, f.size};
    }
    Place(f.mark, std::move(f.value), f.size, KeyForm::kValue);
  }

  // A finished scalar or null.
  void Complete(const YAML::Mark& mark, json::Value v, Size size, YAML::anchor_t anchor,
                KeyForm form) {
    if (error || !Charge(size, false)) return;
    if (anchor != 0) {
      if (!Charge(size, true)) return;
      anchors_[anchor] = Stored{v, size};
    }
    Place(mark, std::move(v), size, form);
  }

  static std::string KeyText(const json::Value& v) {
    switch (v.type()) {
      case json::Value::Type::kNull:
        return "null";
      case json::Value::Type::kBool:
        return v.as_bool() ? "true" : "false";
      default:
        return v.text();
    }
  }

  void Place(const YAML::Mark& mark, json::Value v, const Size& size, KeyForm form) {
    if (frames_.empty()) {
      if (!root) root = std::move(v);  // the first document only
      return;
    }
    Frame& f = frames_.back();
    f.size += size;
    if (f.value.is_array()) {
      f.value.array().push_back(std::move(v));
      return;
    }
    if (!f.have_key) {
      if (v.is_array() || v.is_object()) {
        Fail("yaml: mapping key" + Where(mark) + " is not a scalar");
        return;
      }
      f.have_key = true;
      f.merge_key = form == KeyForm::kMerge;
      f.key = KeyText(v);
      return;
    }
    f.have_key = false;
    if (f.merge_key) {
      f.merges.emplace_back(std::move(v), mark);
      return;
    }
    auto [it, inserted] = f.index.emplace(f.key, f.value.object().size());
    if (inserted) {
      f.value.object().emplace_back(std::move(f.key), std::move(v));
    } else {
      f.value.object()[it->second].second = std::move(v);  // the later one wins
    }
  }

  static void MergeFrom(Frame& f, json::Value&& source) {
    for (auto& [k, v] : source.object()) {
      auto [it, inserted] = f.index.emplace(k, f.value.object().size());
      if (inserted) f.value.object().emplace_back(std::move(k), std::move(v));
    }
  }
};

}  // namespace

Result<json::Value> DecodeYaml(std::string_view text) {
  // YAML allows no control characters but tab and line breaks; yaml-cpp
  // misreads a NUL as an escape, so they are refused here with a clear text.
  size_t line = 1, column = 1;
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
      char code[8];
      std::snprintf(code, sizeof code, "0x%02x", c);
      return Error::New("yaml: control character " + std::string(code) + " at line " +
                        std::to_string(line) + ", column " + std::to_string(column) +
                        " is not allowed");
    }
    if (c == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  // yaml-cpp's marks count from after a byte order mark; dropping it here
  // keeps them offsets into `source`.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::string source(text);
  bool marked = MarkEscapes(source);
  std::istringstream in{source};
  Builder b(source, marked);
  try {
    YAML::Parser parser(in);
    parser.HandleNextDocument(b);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  if (b.error) return b.error;
  if (!b.root) return json::Value::Null();
  return std::move(*b.root);
}

}  // namespace platform::config
