// Tracing: trace and span identifiers, span contexts with trace state, W3C
// baggage, spans, the parent-based ratio sampler, the resource and the
// tracer provider.
//
// Without a provider (tracing disabled, or its exporter could not be built)
// StartSpan hands back a span that records nothing and carries its parent's
// context unchanged, so an incoming trace context still propagates. With a
// provider every span gets a new span identifier (and a new trace when there
// is no parent); only sampled spans are recorded, and only when the provider
// has a span processor. A span that records nothing allocates nothing.
//
// Thread-safety: ids, contexts, TraceState and Baggage are values; the
// provider and processors are safe for concurrent use; one Span belongs to
// the task that started it. Errors: parsers return Result (what they refuse
// is ignored by the propagators); failures while running go to the error
// handler (SetErrorHandler).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/result.h"

namespace platform::trace {

using TraceId = std::array<uint8_t, 16>;
using SpanId = std::array<uint8_t, 8>;

// Random identifiers from a per-thread generator, never all zero.
TraceId NewTraceId();
SpanId NewSpanId();

// Lower-case hex of the bytes.
std::string Hex(const uint8_t* data, size_t n);
template <size_t N>
std::string Hex(const std::array<uint8_t, N>& id) {
  return Hex(id.data(), N);
}

// The W3C "tracestate" list: vendor keys and opaque values, newest first.
// Copies share one immutable list.
class TraceState {
 public:
  struct Member {
    std::string key;
    std::string value;
    bool operator==(const Member&) const = default;
  };
  // At most 32 members, unique keys, keys and values by the W3C grammar;
  // blanks and tabs around members and empty members are allowed.
  static constexpr size_t kMaxMembers = 32;
  static Result<TraceState> Parse(std::string_view header);
  // "k1=v1,k2=v2"; "" when empty.
  std::string ToString() const;

  bool empty() const { return members_ == nullptr || members_->empty(); }
  const std::vector<Member>& members() const;
  bool operator==(const TraceState& o) const { return members() == o.members(); }

 private:
  std::shared_ptr<const std::vector<Member>> members_;
};

// Where a span belongs: trace, span, flags, trace state.
struct SpanContext {
  TraceId trace_id{};
  SpanId span_id{};
  uint8_t flags = 0;  // bit 0: sampled
  TraceState state;
  bool remote = false;  // received from a peer

  bool IsValid() const;  // neither identifier all zero
  bool Sampled() const { return (flags & 1) != 0; }
  // The identifiers as the request context and the log records carry them.
  platform::SpanContext Ids() const;
  bool operator==(const SpanContext&) const = default;
};

// W3C baggage: key/value pairs with optional properties, in order.
class Baggage {
 public:
  struct Member {
    std::string key;
    std::string value;                    // percent-decoded
    std::vector<std::string> properties;  // "name" or "name=value", as received
    bool operator==(const Member&) const = default;
  };
  static constexpr size_t kMaxMembers = 180;
  static constexpr size_t kMaxBytes = 8192;
  // Refuses the whole header when any member is malformed, a value is not
  // valid UTF-8 once decoded, or the limits above are passed. A key given
  // twice keeps its last value.
  static Result<Baggage> Parse(std::string_view header);
  // Values percent-encoded where the grammar needs it; "" when empty.
  std::string ToString() const;

  bool empty() const { return members_.empty(); }
  const std::vector<Member>& members() const { return members_; }
  // The value of `key`, or nullptr.
  const std::string* Get(std::string_view key) const;
  // Adds or replaces a member; false when the key is not a token.
  bool Set(std::string key, std::string value);
  bool operator==(const Baggage&) const = default;

 private:
  std::vector<Member> members_;
};

// The span context and baggage a Context carries. The identifiers also go
// into the Context's own span (Context::Span()), which log records read.
Context ContextWithSpanContext(const Context& parent, const SpanContext& span);
SpanContext SpanContextFromContext(const Context& ctx);
Context ContextWithBaggage(const Context& parent, Baggage baggage);
Baggage BaggageFromContext(const Context& ctx);

// ---- spans ----

enum class SpanKind : uint8_t { kInternal = 1, kServer = 2, kClient = 3 };
enum class StatusCode : uint8_t { kUnset = 0, kOk = 1, kError = 2 };

using AttributeValue = std::variant<bool, int64_t, double, std::string>;

struct Attribute {
  std::string key;
  AttributeValue value;

  Attribute(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attribute(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attribute(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attribute(std::string k, int64_t v) : key(std::move(k)), value(v) {}
  Attribute(std::string k, int v) : key(std::move(k)), value(int64_t{v}) {}
  Attribute(std::string k, double v) : key(std::move(k)), value(v) {}
  Attribute(std::string k, bool v) : key(std::move(k)), value(v) {}
  bool operator==(const Attribute&) const = default;
};
using Attributes = std::vector<Attribute>;

// The resource: attributes that describe the process, shared by its spans.
struct Resource {
  Attributes attributes;  // sorted by key, keys unique
  const AttributeValue* Get(std::string_view key) const;
  bool operator==(const Resource&) const = default;
};

// OTEL_RESOURCE_ATTRIBUTES: "k1=v1,k2=v2", blanks around keys and values
// trimmed, values percent-decoded. Entries without "=", with an empty key or
// a bad escape are refused and named in the error; the others are kept (a
// later key wins).
struct ParsedAttributes {
  Attributes attributes;
  Error error;
};
ParsedAttributes ParseResourceAttributes(std::string_view text);

// The resource of the process: OTEL_RESOURCE_ATTRIBUTES, then
// OTEL_SERVICE_NAME over its "service.name", then `service_name` over both.
// `getenv` reads the environment (a test passes its own).
struct ResourceResult {
  std::shared_ptr<const Resource> resource;
  Error error;  // what was refused in the environment
};
ResourceResult BuildResource(std::string_view service_name,
                             const std::function<const char*(const char*)>& getenv);

using Clock = std::chrono::system_clock;

struct Event {
  std::string name;
  Clock::time_point time;
  Attributes attributes;
};

// What a recorded span hands to the processor when it ends.
struct SpanData {
  static constexpr size_t kMaxAttributes = 128;
  static constexpr size_t kMaxEvents = 128;

  std::string name;
  SpanKind kind = SpanKind::kInternal;
  SpanContext context;
  SpanId parent_span_id{};  // all zero for a root span
  Clock::time_point start;
  Clock::time_point end;
  Attributes attributes;
  std::vector<Event> events;
  StatusCode status = StatusCode::kUnset;
  std::string status_description;  // only with kError
  uint32_t dropped_attributes = 0;
  uint32_t dropped_events = 0;
  std::shared_ptr<const Resource> resource;
};

// Receives ended spans. OnEnd must not block: it is on the request path.
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnEnd(std::unique_ptr<SpanData> span) = 0;
  // Exports everything received so far.
  virtual Error ForceFlush() = 0;
  // Flushes, stops, and refuses later spans. Later calls do nothing.
  virtual Error Shutdown() = 0;
};

// A span: ended by End() or by its destructor. Move-only.
class Span {
 public:
  Span() = default;
  Span(SpanContext ctx, std::unique_ptr<SpanData> data, SpanProcessor* processor);
  Span(Span&&) noexcept = default;
  Span& operator=(Span&& other) noexcept;
  ~Span() { End(); }

  const SpanContext& span_context() const { return ctx_; }
  // True while a sampled span with a processor has not ended.
  bool IsRecording() const { return data_ != nullptr; }

  // Replaces an attribute of the same key; beyond the limit they are dropped.
  void SetAttribute(Attribute a);
  void AddEvent(std::string_view name, Attributes attributes = {});
  // kError keeps the description; kOk wins over anything; kUnset is ignored.
  void SetStatus(StatusCode code, std::string_view description = {});
  // The event "exception" with "exception.message" = `message`.
  void RecordError(std::string_view message);
  void End();

 private:
  SpanContext ctx_;
  std::unique_ptr<SpanData> data_;
  SpanProcessor* processor_ = nullptr;  // outlives the span: providers are never freed
};

// Parent-based ratio sampling: a valid parent's sampled flag decides; a new
// trace is sampled when the last 8 bytes of its identifier, as a big-endian
// number shifted right by one, are below ratio x 2^63.
class Sampler {
 public:
  explicit Sampler(double ratio);
  bool ShouldSample(const SpanContext& parent, const TraceId& trace_id) const;
  bool SamplesNewTrace(const TraceId& trace_id) const;

 private:
  uint64_t bound_ = 0;
  bool always_ = false;
};

struct ProviderOptions {
  double sampler_ratio = 1.0;
  std::shared_ptr<const Resource> resource;
  std::shared_ptr<SpanProcessor> processor;  // none: nothing is recorded
};

class TracerProvider {
 public:
  explicit TracerProvider(ProviderOptions options);
  TracerProvider(const TracerProvider&) = delete;
  TracerProvider& operator=(const TracerProvider&) = delete;

  // A child of the span in `parent` (or the root of a new trace).
  Span Start(const Context& parent, std::string_view name, SpanKind kind) const;
  // Exports what the processor holds; returns when it has gone out.
  Error ForceFlush();
  // Flushes and stops the processor; spans ended later are dropped.
  Error Shutdown();
  const Resource& resource() const { return *options_.resource; }

 private:
  ProviderOptions options_;
  Sampler sampler_;
};

// The process-wide provider, or nullptr (tracing off). A provider set here
// is never freed: spans may still point at it.
void SetGlobalProvider(std::shared_ptr<TracerProvider> provider);
TracerProvider* GlobalProvider();

// Starts a span with the global provider; without one, a span that records
// nothing and carries the parent's context.
Span StartSpan(const Context& parent, std::string_view name, SpanKind kind);

// Where failures of the tracing machinery go (the exporter's, for instance).
void SetErrorHandler(std::function<void(const Error&)> handler);
void HandleError(const Error& err);

}  // namespace platform::trace
