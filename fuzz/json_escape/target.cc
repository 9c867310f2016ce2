// The escaper writes a JSON string that reads back as the input, every byte
// that is not valid UTF-8 turned into U+FFFD, and nothing it writes is raw
// control text or markup.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/json/escape.h"
#include "platform/json/reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string quoted;
  platform::json::AppendQuoted(quoted, input);

  for (unsigned char c : quoted) {
    FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&', "raw byte in escaped text");
  }

  std::string expected;
  for (size_t i = 0; i < input.size();) {
    size_t n = platform::json::ValidUtf8Length(input, i);
    if (n == 0) {
      expected += "\xEF\xBF\xBD";
      ++i;
    } else {
      expected.append(input.substr(i, n));
      i += n;
    }
  }

  auto parsed = platform::json::Parse(quoted);
  FUZZ_CHECK(parsed.ok(), "escaped text does not read back");
  FUZZ_CHECK(parsed->is_string(), "escaped text is not a string");
  FUZZ_CHECK(parsed->text() == expected, "escaped text reads back different");
  return 0;
}
