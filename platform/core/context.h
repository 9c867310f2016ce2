// Context: what travels with one request (or one background task): its
// deadline, its cancellation, the current trace span, outgoing call metadata
// and log fields, and typed values.
//
// A Context is immutable and cheap to copy (a shared pointer to a node).
// Derive a new one with WithDeadline, WithCancel, WithSpan, WithValue; the
// parent never changes. All methods are safe for concurrent use.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/error.h"

namespace platform {

// The identifiers of a trace span as W3C trace-context carries them.
struct SpanContext {
  std::array<uint8_t, 16> trace_id{};
  std::array<uint8_t, 8> span_id{};
  uint8_t flags = 0;  // bit 0: sampled

  bool IsValid() const;
  bool Sampled() const { return (flags & 1) != 0; }
  std::string TraceIdHex() const;  // 32 lower-case hex digits
  std::string SpanIdHex() const;   // 16 lower-case hex digits
};

// Error texts of a finished context.
inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

// Errors a context reports when it is done; compare with IsCanceled / IsDeadlineExceeded.
Error ContextCanceledError();
Error DeadlineExceededError();
bool IsCanceled(const Error& e);
bool IsDeadlineExceeded(const Error& e);

class CancelState;

// Keys of typed values: the address of a static ContextKey identifies it.
struct ContextKey {
  const char* name;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // The root context: no deadline, never cancelled, no span.
  static Context Background();

  Context();  // same as Background()

  // The tightest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;
  // True once cancelled or past the deadline.
  bool Done() const;
  // Why the context is done: ContextCanceledError or DeadlineExceededError; empty otherwise.
  Error Err() const;

  // The current span, invalid when there is none.
  const SpanContext& Span() const;

  // Outgoing call metadata, nearest first overriding.
  std::vector<std::pair<std::string, std::string>> Metadata() const;

  // Runs `fn` once when this context is cancelled (at once when it already is).
  // Deadlines do not fire callbacks by themselves: whoever owns a timer cancels.
  // Returns a registration; destroying it unregisters the callback.
  std::shared_ptr<void> OnCancel(std::function<void()> fn) const;

  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;
  // A child that is cancelled by the returned function or when this context is.
  std::pair<Context, CancelFunc> WithCancel() const;
  Context WithSpan(const SpanContext& span) const;
  Context WithMetadata(std::string key, std::string value) const;
  Context WithValue(const ContextKey* key, std::shared_ptr<const void> value) const;

  // The value stored under `key` by this context or an ancestor, or nullptr.
  template <class T>
  const T* Value(const ContextKey* key) const {
    return static_cast<const T*>(RawValue(key));
  }

  struct Node;

 private:
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const void* RawValue(const ContextKey* key) const;

  std::shared_ptr<const Node> node_;
};

}  // namespace platform
