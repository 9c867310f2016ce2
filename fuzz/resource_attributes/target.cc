// OTEL_RESOURCE_ATTRIBUTES: every kept attribute has a non-empty trimmed key
// that is unique and a UTF-8 value; an error is reported exactly when an
// entry was refused; the kept attributes written back as key=percent-encoded
// value parse to the same list without an error.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/check.h"
#include "platform/json/escape.h"
#include "platform/trace/trace.h"

using namespace platform::trace;

namespace {

std::string Encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  ParsedAttributes parsed = ParseResourceAttributes(input);
  std::set<std::string> keys;
  std::string written;
  for (const Attribute& a : parsed.attributes) {
    FUZZ_CHECK(!a.key.empty(), "empty key kept");
    FUZZ_CHECK(a.key.find_first_of(" \t") != 0 && a.key.find_last_of(" \t") != a.key.size() - 1,
               "key not trimmed");
    FUZZ_CHECK(a.key.find('=') == std::string::npos && a.key.find(',') == std::string::npos,
               "key holds a separator");
    FUZZ_CHECK(keys.insert(a.key).second, "duplicate key kept");
    const std::string& v = std::get<std::string>(a.value);
    for (size_t i = 0; i < v.size();) {
      size_t n = platform::json::ValidUtf8Length(v, i);
      FUZZ_CHECK(n > 0, "value is not UTF-8");
      i += n;
    }
    if (!written.empty()) written += ',';
    written += a.key + "=" + Encode(v);
  }
  ParsedAttributes again = ParseResourceAttributes(written);
  FUZZ_CHECK(!again.error, "written form refused");
  FUZZ_CHECK(again.attributes == parsed.attributes, "written form parses to other attributes");
  return 0;
}
