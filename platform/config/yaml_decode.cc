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

// A non-negative integer as decimal digits, most significant first. Kept as
// text so that no width limits what the file may say; the binder checks the
// field's width later.
class Decimal {
 public:
  void MulAdd(unsigned base, unsigned add) {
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
  }
  const std::string& text() const { return digits_; }
  bool zero() const { return digits_ == "0"; }

 private:
  std::string digits_ = "0";
};

// Digits of `base` with "_" separators, at least one digit. Accumulates into d.
bool ReadDigits(std::string_view s, unsigned base, Decimal& d) {
  bool any = false;
  for (char c : s) {
    if (c == '_') continue;
    int v = DigitValue(c);
    if (v >= static_cast<int>(base)) return false;
    d.MulAdd(base, static_cast<unsigned>(v));
    any = true;
  }
  return any;
}

// One base-60 component after a ":": [0-5]?[0-9].
bool ReadSexagesimalPart(std::string_view s, Decimal& d) {
  if (s.empty() || s.size() > 2) return false;
  if (s.size() == 2 && (s[0] < '0' || s[0] > '5')) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  unsigned v = 0;
  for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  d.MulAdd(60, v);
  return true;
}

// [1-9][0-9_]*(:[0-5]?[0-9])+ into d.
bool ReadSexagesimal(std::string_view s, Decimal& d) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view head = s.substr(0, colon);
  if (head.empty() || head[0] < '1' || head[0] > '9') return false;
  if (!ReadDigits(head, 10, d)) return false;
  s.remove_prefix(colon + 1);
  while (true) {
    size_t next = s.find(':');
    if (!ReadSexagesimalPart(s.substr(0, next), d)) return false;
    if (next == std::string_view::npos) return true;
    s.remove_prefix(next + 1);
  }
}

std::string Signed(bool negative, const Decimal& d) {
  return (negative && !d.zero() ? "-" : "") + d.text();
}

std::optional<std::string> ResolveInteger(bool negative, std::string_view s) {
  Decimal d;
  bool ok = false;
  if (s.size() > 2 && s[0] == '0' && s[1] == 'b') {
    ok = ReadDigits(s.substr(2), 2, d);
  } else if (s.size() > 2 && s[0] == '0' && s[1] == 'x') {
    ok = ReadDigits(s.substr(2), 16, d);
  } else if (s == "0") {
    ok = true;
  } else if (s.size() > 1 && s[0] == '0') {
    ok = ReadDigits(s.substr(1), 8, d);
  } else if (!s.empty() && s[0] >= '1' && s[0] <= '9') {
    ok = s.find(':') != std::string_view::npos ? ReadSexagesimal(s, d) : ReadDigits(s, 10, d);
  }
  if (!ok) return std::nullopt;
  return Signed(negative, d);
}

// Decimal digits with "_" separators, copied without them; false on any other
// character. Empty input gives an empty result.
bool CopyDigits(std::string_view s, std::string& out) {
  for (char c : s) {
    if (c == '_') continue;
    if (c < '0' || c > '9') return false;
    out.push_back(c);
  }
  return true;
}

std::optional<std::string> ResolveFloat(bool negative, std::string_view s) {
  // Split off the exponent: [eE][-+]?[0-9]+.
  std::string exponent;
  size_t e = s.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view exp = s.substr(e + 1);
    std::string sign;
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
      sign = exp.substr(0, 1);
      exp.remove_prefix(1);
    }
    if (exp.empty()) return std::nullopt;
    for (char c : exp) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    exponent = "e" + sign + std::string(exp);
    s = s.substr(0, e);
  }
  size_t dot = s.find('.');
  if (dot == std::string_view::npos && exponent.empty()) return std::nullopt;
  std::string_view int_part = s.substr(0, dot);
  std::string_view frac_part = dot == std::string_view::npos ? "" : s.substr(dot + 1);

  std::string whole;
  if (int_part.find(':') != std::string_view::npos) {
    if (dot == std::string_view::npos) return std::nullopt;  // base 60 floats need the dot
    Decimal d;
    if (!ReadSexagesimal(int_part, d)) return std::nullopt;
    whole = d.text();
  } else {
    if (!int_part.empty() && int_part[0] == '_') return std::nullopt;
    if (!CopyDigits(int_part, whole)) return std::nullopt;
  }
  std::string frac;
  if (!CopyDigits(frac_part, frac)) return std::nullopt;
  if (whole.empty() && frac.empty()) return std::nullopt;

  size_t nz = whole.find_first_not_of('0');
  whole = whole.empty() ? "0" : (nz == std::string::npos ? "0" : whole.substr(nz));
  std::string out = negative ? "-" : "";
  out += whole;
  if (dot != std::string_view::npos) out += "." + (frac.empty() ? std::string("0") : frac);
  out += exponent;
  return out;
}

}  // namespace

json::Value ResolvePlainScalar(std::string_view text) {
  if (OneOf(kNulls, text)) return json::Value::Null();
  if (OneOf(kTrues, text)) return json::Value::Bool(true);
  if (OneOf(kFalses, text)) return json::Value::Bool(false);

  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (auto i = ResolveInteger(negative, s)) return json::Value::Number(std::move(*i));
  if (auto f = ResolveFloat(negative, s)) return json::Value::Number(std::move(*f));
  return json::Value::String(std::string(text));
}

namespace {

// Aliases let a small document expand without bound; this caps the tree far
// above anything a configuration file holds.
constexpr size_t kMaxValues = 1'000'000;

bool ResolvesAsPlain(const std::string& tag) {
  return tag == "?" || tag == "tag:yaml.org,2002:null" || tag == "tag:yaml.org,2002:bool" ||
         tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float";
}

std::string Where(const YAML::Mark& m) {
  if (m.is_null()) return "";
  return " at line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1);
}

// Builds the value tree from yaml-cpp's parser events. yaml-cpp's own node
// graph checks every new mapping key against all earlier ones, which makes a
// large file take minutes; here each open mapping keeps a hash index.
class Builder : public YAML::EventHandler {
 public:
  Error error;
  std::optional<json::Value> root;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Complete(mark, json::Value::Null(), 1, anchor, KeyForm::kNull);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      Fail("yaml: alias" + Where(mark) + " refers to a node that is not complete");
      return;
    }
    // Counted before the copy, so that an alias bomb is refused cheaply.
    if (!Count(it->second.count)) return;
    Place(mark, it->second.value, it->second.count, KeyForm::kValue);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    json::Value v = ResolvesAsPlain(tag) ? ResolvePlainScalar(value) : json::Value::String(value);
    bool merge = tag == "?" && value == "<<";
    Complete(mark, std::move(v), 1, anchor, merge ? KeyForm::kMerge : KeyForm::kValue);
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
    for (const auto& [source, mark] : f.merges) {
      if (source.is_object()) {
        MergeFrom(f, source);
      } else if (source.is_array()) {
        for (const json::Value& item : source.array()) {
          if (!item.is_object()) {
            Fail("yaml: map merge" + Where(mark) + " requires a mapping or a list of mappings");
            return;
          }
          MergeFrom(f, item);
        }
      } else {
        Fail("yaml: map merge" + Where(mark) + " requires a mapping or a list of mappings");
        return;
      }
    }
    Close();
  }

 private:
  enum class KeyForm { kValue, kNull, kMerge };

  struct Stored {
    json::Value value;
    size_t count;
  };

  struct Frame {
    json::Value value;  // an array or an object
    YAML::anchor_t anchor;
    YAML::Mark mark;
    size_t count = 1;  // values inside, itself included
    // Mappings only.
    bool have_key = false;
    bool merge_key = false;
    std::string key;
    std::unordered_map<std::string, size_t> index;
    std::vector<std::pair<json::Value, YAML::Mark>> merges;
  };

  std::vector<Frame> frames_;
  std::unordered_map<YAML::anchor_t, Stored> anchors_;
  size_t values_ = 0;

  void Fail(std::string text) {
    if (!error) error = Error::New(std::move(text));
  }

  bool Count(size_t n) {
    values_ += n;
    if (values_ > kMaxValues) {
      Fail("yaml: document expands to more than " + std::to_string(kMaxValues) + " values");
      return false;
    }
    return true;
  }

  void Open(const YAML::Mark& mark, json::Value v, YAML::anchor_t anchor) {
    if (error || !Count(1)) return;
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
    if (f.anchor != 0) anchors_[f.anchor] = Stored{f.value, f.count};
    Place(f.mark, std::move(f.value), f.count, KeyForm::kValue);
  }

  // A finished scalar or null.
  void Complete(const YAML::Mark& mark, json::Value v, size_t count, YAML::anchor_t anchor,
                KeyForm form) {
    if (error || !Count(count)) return;
    if (anchor != 0) anchors_[anchor] = Stored{v, count};
    Place(mark, std::move(v), count, form);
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

  void Place(const YAML::Mark& mark, json::Value v, size_t count, KeyForm form) {
    if (frames_.empty()) {
      if (!root) root = std::move(v);  // the first document only
      return;
    }
    Frame& f = frames_.back();
    f.count += count;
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

  static void MergeFrom(Frame& f, const json::Value& source) {
    for (const auto& [k, v] : source.object()) {
      auto [it, inserted] = f.index.emplace(k, f.value.object().size());
      if (inserted) f.value.object().emplace_back(k, v);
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
  std::istringstream in{std::string(text)};
  Builder b;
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
