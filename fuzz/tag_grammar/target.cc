// The binder's tag grammar. The first byte picks the property:
//   even: the rest is a tag text. Its key is its first segment as the
//         grammar defines it (commas inside ( [ ... ) ] and after a
//         backslash do not split; backslashes outside brackets are removed;
//         blanks trimmed; an empty key is the field's name). A parsed range
//         is well formed, and a failure has one of the grammar's error texts.
//         The field's name changes nothing else.
//   odd:  the rest is a key and a default value, split at the first NUL.
//         Escaped with a backslash before each "\", ",", "(" and "[", they
//         parse back to themselves (trimmed), whatever they hold.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/binding/bind.h"
#include "platform/binding/record.h"
#include "platform/core/text.h"

namespace {

using platform::TrimSpace;
using platform::binding::FieldInfo;
using platform::binding::TagOptions;

platform::Result<std::shared_ptr<const TagOptions>> Parse(const std::string& name,
                                                          const std::string& tag) {
  FieldInfo field;
  field.name = name;
  field.tags = {{"json", tag}};
  return platform::binding::ParseFieldTag(field, "json");
}

// The first segment of a tag value by the grammar, written independently of
// the parser.
std::string FirstSegment(std::string_view value) {
  std::string out;
  bool in_brackets = false;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (in_brackets) {
      out.push_back(c);
      if (c == ')' || c == ']') in_brackets = false;
    } else if (c == '\\') {
      if (i + 1 < value.size()) out.push_back(value[++i]);
    } else if (c == ',') {
      break;
    } else {
      if (c == '(' || c == '[') in_brackets = true;
      out.push_back(c);
    }
  }
  return std::string(TrimSpace(out));
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

void CheckTag(const std::string& tag) {
  auto a = Parse("FieldA", tag);
  auto b = Parse("FieldB", tag);
  FUZZ_CHECK(a.ok() == b.ok(), "the field's name changed whether a tag parses");
  if (!a.ok()) {
    std::string text = a.error().Text();
    FUZZ_CHECK(text == "wrong number range setting" ||
                   text == "field \"FieldA\" has wrong optional" ||
                   StartsWith(text, "field \"FieldA\" has wrong tag value \"") ||
                   StartsWith(text, "strconv.ParseFloat: parsing "),
               "a tag failed with a text outside the grammar's");
    return;
  }
  const TagOptions& o = **a;
  std::string value(TrimSpace(tag));
  std::string want = value.empty() ? "" : FirstSegment(value);
  FUZZ_CHECK(o.key == (want.empty() ? "FieldA" : want), "the key is not the first segment");
  if (!want.empty()) FUZZ_CHECK((*b)->key == o.key, "the field's name changed a given key");
  FUZZ_CHECK((*b)->optional == o.optional && (*b)->optional_dep == o.optional_dep &&
                 (*b)->default_value == o.default_value && (*b)->options == o.options &&
                 (*b)->env == o.env && (*b)->inherit == o.inherit &&
                 (*b)->from_string == o.from_string && (*b)->has_options == o.has_options,
             "the field's name changed an option");
  if (o.range) {
    FUZZ_CHECK(o.range->left <= o.range->right, "a range's left bound is above its right");
    FUZZ_CHECK(
        o.range->left < o.range->right || (o.range->left_inclusive && o.range->right_inclusive),
        "an empty range was accepted");
  }
  if (value.find_first_of(",") == std::string::npos) {
    FUZZ_CHECK(!o.has_options, "options without a comma");
  }
}

std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == ',' || c == '(' || c == '[') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

void CheckEscaped(std::string_view rest) {
  size_t nul = rest.find('\0');
  std::string_view key = rest.substr(0, nul);
  std::string tag = Escape(key);
  std::string_view def;
  bool with_default = nul != std::string_view::npos;
  if (with_default) {
    def = rest.substr(nul + 1);
    // "=" splits the option itself, so a default cannot hold one.
    if (def.find('=') != std::string_view::npos) with_default = false;
  }
  if (with_default) tag += ",default=" + Escape(def);
  auto got = Parse("Field", tag);
  FUZZ_CHECK(got.ok(), "an escaped key and default do not parse");
  std::string_view want = TrimSpace(key);
  // A key that trims to nothing leaves the field's name; a key beginning with
  // a trimmed blank after a backslash is trimmed like any other.
  FUZZ_CHECK((*got)->key == (want.empty() ? std::string("Field") : std::string(want)),
             "an escaped key did not parse back to itself");
  if (with_default) {
    FUZZ_CHECK((*got)->default_value.has_value() &&
                   *(*got)->default_value == std::string(TrimSpace(TrimSpace(def))),
               "an escaped default did not parse back to itself");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    CheckTag(std::string(rest));
  } else {
    CheckEscaped(rest);
  }
  return 0;
}
