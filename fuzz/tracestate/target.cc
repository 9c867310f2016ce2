// A tracestate that parses has at most 32 members with unique keys; its
// written form parses to the same list and writes back byte for byte, and is
// never longer than the input (only blanks and empty members go).
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/trace/trace.h"

using namespace platform::trace;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto ts = TraceState::Parse(input);
  if (!ts.ok()) return 0;
  FUZZ_CHECK(ts->members().size() <= TraceState::kMaxMembers, "too many members");
  std::set<std::string> keys;
  for (const auto& m : ts->members()) {
    FUZZ_CHECK(keys.insert(m.key).second, "duplicate key kept");
    FUZZ_CHECK(!m.key.empty() && !m.value.empty(), "empty key or value kept");
  }
  std::string out = ts->ToString();
  FUZZ_CHECK(out.size() <= input.size(), "written form longer than the input");
  auto again = TraceState::Parse(out);
  FUZZ_CHECK(again.ok(), "written form does not parse");
  FUZZ_CHECK(*again == *ts, "written form parses to another list");
  FUZZ_CHECK(again->ToString() == out, "writing is not stable");
  return 0;
}
