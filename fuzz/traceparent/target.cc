// A traceparent that parses writes back as version 00 with the same
// identifiers and sampled flag, and that text parses to the same context;
// for version 00 input it is the input itself with only the sampled flag
// kept. Text that does not parse leaves nothing in an extracted context.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/trace/propagation.h"

using namespace platform::trace;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  auto sc = ParseTraceparent(input);

  MetadataCarrier::Pairs md = {{"traceparent", input}, {"tracestate", "a=1"}};
  platform::Context ctx = Extract(platform::Context::Background(), MetadataCarrier(md));
  FUZZ_CHECK(ctx.Span().IsValid() == sc.has_value(), "extraction disagrees with the parser");
  if (!sc) {
    FUZZ_CHECK(SpanContextFromContext(ctx).state.empty(), "tracestate read without traceparent");
    return 0;
  }

  FUZZ_CHECK(sc->IsValid() && sc->remote && (sc->flags & ~1) == 0, "parsed context malformed");
  std::string out = FormatTraceparent(*sc);
  FUZZ_CHECK(out.size() == 55 && out.compare(0, 3, "00-") == 0, "formatted form malformed");
  auto again = ParseTraceparent(out);
  FUZZ_CHECK(again.has_value(), "formatted form does not parse");
  FUZZ_CHECK(*again == *sc, "formatted form parses to another context");
  if (input.compare(0, 2, "00") == 0) {
    std::string expected = input.substr(0, 53) + (sc->Sampled() ? "01" : "00");
    FUZZ_CHECK(out == expected, "version 00 does not write back as read");
  }
  FUZZ_CHECK(SpanContextFromContext(ctx).state.ToString() == "a=1", "tracestate lost");
  return 0;
}
