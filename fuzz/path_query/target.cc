// Path cleaning and query parsing, on a request target "path?query".
// A cleaned path is rooted, has no empty, "." or ".." segment and no trailing
// slash, and cleaning it again changes nothing; the same holds for the path
// after its escapes are decoded. A parsed query, encoded and parsed again,
// gives the same values.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/http/url.h"

namespace {

using namespace platform;
using namespace platform::http;

void CheckClean(std::string_view raw) {
  const std::string clean = CleanPath(raw);
  FUZZ_CHECK(clean.starts_with("/"), "cleaned path is not rooted");
  FUZZ_CHECK(clean == "/" || !clean.ends_with("/"), "cleaned path ends with a slash");
  FUZZ_CHECK(clean.find("//") == std::string::npos, "cleaned path has an empty segment");
  for (size_t i = 0; i < clean.size();) {
    size_t j = clean.find('/', i + 1);
    if (j == std::string::npos) j = clean.size();
    std::string_view seg = std::string_view(clean).substr(i + 1, j - i - 1);
    FUZZ_CHECK(seg != "." && seg != "..", "cleaned path has a dot segment");
    i = j;
  }
  FUZZ_CHECK(CleanPath(clean) == clean, "cleaning a cleaned path changes it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);

  CheckClean(path);
  if (Result<std::string> decoded = PathUnescape(path); decoded.ok()) CheckClean(*decoded);

  Values values;
  Error err = ParseQuery(query, values);
  (void)err;  // the pairs that parsed are kept either way
  const std::string encoded = values.Encode();
  Values again;
  FUZZ_CHECK(!ParseQuery(encoded, again), "an encoded query does not parse");
  FUZZ_CHECK(again == values, "an encoded query reads back different values");
  FUZZ_CHECK(again.Encode() == encoded, "encoding is not stable");
  return 0;
}
