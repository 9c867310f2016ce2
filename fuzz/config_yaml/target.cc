// A YAML configuration file: see fuzz/config_common/round_trip.h for the
// load property. Besides, every number of the decoded tree is JSON number
// text, and the first line, read as one plain scalar, resolves as the
// regular expressions of the YAML 1.1 int and float types say.
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/config_common/round_trip.h"
#include "platform/config/yaml_decode.h"

namespace {

bool OneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (std::string_view e : set) {
    if (s == e) return true;
  }
  return false;
}

// Works as an oracle: the regexes, matched against the whole scalar, say what kind it is, and the
// resolver's answer must agree. Both float patterns require a dot and kInt has none, so no scalar
// falls in two branches.
void CheckScalar(std::string_view s) {
  static const std::regex kInt(
      "[-+]?(0b[0-1_]+|0[0-7_]+|0|[1-9][0-9_]*|0x[0-9a-fA-F_]+|[1-9][0-9_]*(:[0-5]?[0-9])+)");
  static const std::regex kFloat10(R"([-+]?([0-9][0-9_]*)?\.[0-9.]*([eE][-+][0-9]+)?)");
  static const std::regex kFloat60(R"([-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*)");
  // These words, the empty scalar among them, leave before any check; otherwise the last one would
  // demand that they stay text.
  if (OneOf(s, {"",    "~",    "null", "Null",  "NULL",  "y",     "Y",   "yes", "Yes",
                "YES", "true", "True", "TRUE",  "on",    "On",    "ON",  "n",   "N",
                "no",  "No",   "NO",   "false", "False", "FALSE", "off", "Off", "OFF"})) {
    return;
  }
  platform::Result<platform::json::Value> got = platform::config::ResolvePlainScalar(s);
  // Failure is allowed only for these two shapes; a base 10 float or ordinary text must always
  // resolve.
  if (!got.ok()) {
    FUZZ_CHECK(std::regex_match(s.begin(), s.end(), kInt) ||
                   std::regex_match(s.begin(), s.end(), kFloat60),
               "only integers and base 60 floats can be too long to convert");
    return;
  }
  std::string text(s);
  if (std::regex_match(text, kInt)) {
    FUZZ_CHECK(got->is_number(), "an integer did not resolve to a number");
    FUZZ_CHECK(got->text().find_first_not_of("-0123456789") == std::string::npos,
               "an integer is not written as decimal digits");
    // Only plain decimal is compared digit by digit: a colon, a base prefix or a leading zero
    // means the value differs from the digits as written. So "-1_000" must give "-1000" and "+12"
    // must give "12", while "0x1F" and "1:30" stop at the check above.
    if (text.find_first_of(":xbo") == std::string::npos && text.size() > 1 &&
        text.find_first_not_of("+-") < text.size() && text[text.find_first_not_of("+-")] != '0') {
      std::string digits;
      for (char c : text) {
        if (c >= '0' && c <= '9') digits.push_back(c);
      }
      std::string want = (text[0] == '-' ? "-" : "") + digits;
      FUZZ_CHECK(got->text() == want, "a base 10 integer lost or changed a digit");
    }
    return;
  }
  bool base10 = std::regex_match(text, kFloat10);
  if (base10 || std::regex_match(text, kFloat60)) {
    // kFloat10 also matches shapes without a value: "1.2.3" has two dots, and ".e+5" has digits
    // only in its exponent. These must stay text.
    bool valueless =
        base10 &&
        (text.find('.') != text.rfind('.') ||
         text.substr(0, text.find_first_of("eE")).find_first_of("0123456789") == std::string::npos);
    if (valueless) {
      FUZZ_CHECK(got->is_string() && got->text() == text, "a float without a value is not text");
    } else {
      FUZZ_CHECK(got->is_number() && got->text().find('.') != std::string::npos,
                 "a float did not resolve to a number with a dot");
    }
    return;
  }
  // Reaches here, for example, "1.5e3", whose exponent lacks the sign kFloat10 requires, and "08",
  // which is no octal.
  FUZZ_CHECK(got->is_string() && got->text() == text, "text that is no number did not stay text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (fuzz_config::CheckRoundTrip(platform::config::Format::kYaml, input)) {
    platform::Result<platform::json::Value> raw = platform::config::DecodeYaml(input);
    FUZZ_CHECK(raw.ok(), "the reader failed on a text that loads");
    fuzz_config::CheckNumbers(*raw);
  }

  // Runs even when the document did not decode. Without a newline, find gives npos and the minimum
  // is 64, which also keeps regex matching short.
  CheckScalar(input.substr(0, std::min<size_t>(input.find('\n'), 64)));
  return 0;
}
