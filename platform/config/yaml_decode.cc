#include "platform/config/yaml_decode.h"

#include <yaml-cpp/yaml.h>

#include <array>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <utility>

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
constexpr size_t kMaxNodes = 250'000;

class Converter {
 public:
  Error error;

  json::Value Convert(const YAML::Node& node) {
    if (error) return {};
    if (++nodes_ > kMaxNodes) {
      Fail("yaml: document expands to more than 250000 values");
      return {};
    }
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return json::Value::Null();
      case YAML::NodeType::Scalar:
        return Scalar(node);
      case YAML::NodeType::Sequence: {
        json::Value::Array items;
        items.reserve(node.size());
        for (const YAML::Node& item : node) {
          items.push_back(Convert(item));
          if (error) return {};
        }
        return json::Value::MakeArray(std::move(items));
      }
      case YAML::NodeType::Map:
        return Map(node);
    }
    return {};
  }

 private:
  size_t nodes_ = 0;

  void Fail(std::string text) {
    if (!error) error = Error::New(std::move(text));
  }

  static std::string Where(const YAML::Node& node) {
    YAML::Mark m = node.Mark();
    if (m.is_null()) return "";
    return " at line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1);
  }

  static bool ResolvesAsPlain(const std::string& tag) {
    return tag == "?" || tag == "tag:yaml.org,2002:null" || tag == "tag:yaml.org,2002:bool" ||
           tag == "tag:yaml.org,2002:int" || tag == "tag:yaml.org,2002:float";
  }

  static json::Value Scalar(const YAML::Node& node) {
    if (ResolvesAsPlain(node.Tag())) return ResolvePlainScalar(node.Scalar());
    return json::Value::String(node.Scalar());
  }

  std::string KeyText(const YAML::Node& key) {
    if (key.IsNull()) return "null";
    if (!key.IsScalar()) {
      Fail("yaml: mapping key" + Where(key) + " is not a scalar");
      return {};
    }
    json::Value v = Scalar(key);
    switch (v.type()) {
      case json::Value::Type::kNull:
        return "null";
      case json::Value::Type::kBool:
        return v.as_bool() ? "true" : "false";
      default:
        return v.text();
    }
  }

  static bool IsMergeKey(const YAML::Node& key) {
    return key.IsScalar() && key.Tag() != "!" && key.Scalar() == "<<";
  }

  void MergeInto(json::Value& target, const YAML::Node& source) {
    auto merge_one = [&](const YAML::Node& m) {
      if (!m.IsMap()) {
        Fail("yaml: map merge requires a mapping or a list of mappings" + Where(m));
        return;
      }
      json::Value v = Map(m);
      if (error) return;
      for (auto& [k, val] : v.object()) {
        if (target.Find(k) == nullptr) target.object().emplace_back(k, std::move(val));
      }
    };
    if (source.IsSequence()) {
      for (const YAML::Node& m : source) {
        merge_one(m);
        if (error) return;
      }
    } else {
      merge_one(source);
    }
  }

  json::Value Map(const YAML::Node& node) {
    json::Value out = json::Value::MakeObject();
    std::vector<YAML::Node> merges;
    for (auto it = node.begin(); it != node.end(); ++it) {
      const YAML::Node& key = it->first;
      if (IsMergeKey(key)) {
        merges.push_back(it->second);
        continue;
      }
      std::string k = KeyText(key);
      if (error) return {};
      json::Value v = Convert(it->second);
      if (error) return {};
      out.Set(std::move(k), std::move(v));
    }
    for (const YAML::Node& m : merges) {
      MergeInto(out, m);
      if (error) return {};
    }
    return out;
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
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  Converter c;
  json::Value v;
  try {
    v = c.Convert(root);
  } catch (const std::exception& e) {
    return Error::New(std::string("yaml: ") + e.what());
  }
  if (c.error) return c.error;
  return v;
}

}  // namespace platform::config
