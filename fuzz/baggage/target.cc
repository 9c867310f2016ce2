// Baggage that parses has unique keys, values that are valid UTF-8, at most
// 180 members; its written form (at most three bytes per byte read) parses to
// the same baggage and writes back byte for byte.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/json/escape.h"
#include "platform/trace/trace.h"

using namespace platform::trace;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto b = Baggage::Parse(input);
  if (!b.ok()) return 0;
  FUZZ_CHECK(b->members().size() <= Baggage::kMaxMembers, "too many members");
  std::set<std::string> keys;
  for (const auto& m : b->members()) {
    FUZZ_CHECK(keys.insert(m.key).second, "duplicate key kept");
    for (size_t i = 0; i < m.value.size();) {
      size_t n = platform::json::ValidUtf8Length(m.value, i);
      FUZZ_CHECK(n > 0, "value is not UTF-8");
      i += n;
    }
  }
  std::string out = b->ToString();
  FUZZ_CHECK(out.size() <= 3 * input.size(), "written form out of bounds");
  auto again = Baggage::Parse(out);
  FUZZ_CHECK(again.ok(), "written form does not parse");
  FUZZ_CHECK(*again == *b, "written form parses to other baggage");
  FUZZ_CHECK(again->ToString() == out, "writing is not stable");
  return 0;
}
