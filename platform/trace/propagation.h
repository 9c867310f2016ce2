// W3C trace context ("traceparent", "tracestate") and W3C baggage
// ("baggage") over HTTP header fields and gRPC metadata.
//
// Extraction ignores what is invalid, as the W3C texts ask: a traceparent
// that does not parse (or is given twice) is no context at all and its
// tracestate is not read; a tracestate or baggage that does not parse is
// dropped whole. Repeated tracestate or baggage fields are joined with ",".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/core/context.h"
#include "platform/trace/trace.h"

namespace platform::trace {

inline constexpr std::string_view kTraceparent = "traceparent";
inline constexpr std::string_view kTracestate = "tracestate";
inline constexpr std::string_view kBaggage = "baggage";

// "VV-<32 hex>-<16 hex>-FF", lower-case hex only. Version 00 is exactly 55
// characters; a later version may carry more after a "-"; version ff, all-zero
// identifiers and anything else are refused. Only the sampled flag is kept.
// The result is marked remote and has no trace state.
std::optional<SpanContext> ParseTraceparent(std::string_view header);
// Version 00 form of a valid context.
std::string FormatTraceparent(const SpanContext& sc);

// Read and written through a carrier, so the same code serves HTTP header
// fields and gRPC metadata.
class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  // Every value of `key` (given in lower case), in order.
  virtual std::vector<std::string> Values(std::string_view key) const = 0;
  // Replaces every value of `key`.
  virtual void Set(std::string_view key, std::string value) = 0;
};

// Over any header collection with Values(name) and Set(name, value) that
// looks names up without regard to case (platform::http::Headers).
template <class Headers>
class HeaderCarrier final : public TextMapCarrier {
 public:
  explicit HeaderCarrier(Headers& h) : h_(h) {}
  std::vector<std::string> Values(std::string_view key) const override { return h_.Values(key); }
  void Set(std::string_view key, std::string value) override {
    if constexpr (std::is_const_v<Headers>) {
      (void)key;
      (void)value;
    } else {
      h_.Set(key, std::move(value));
    }
  }

 private:
  Headers& h_;
};

// Over gRPC metadata: pairs whose keys are lower case.
class MetadataCarrier final : public TextMapCarrier {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  explicit MetadataCarrier(Pairs& md) : md_(md) {}
  std::vector<std::string> Values(std::string_view key) const override;
  void Set(std::string_view key, std::string value) override;

 private:
  Pairs& md_;
};

// A child of `parent` that carries the remote span context and the baggage
// found in the carrier; `parent` itself when there is neither.
Context Extract(const Context& parent, const TextMapCarrier& carrier);
// Writes the span context of `ctx` when it is valid (traceparent, then
// tracestate when not empty) and its baggage when not empty.
void Inject(const Context& ctx, TextMapCarrier& carrier);

}  // namespace platform::trace
