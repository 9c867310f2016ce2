// Context: what travels with one request (or one background task): its
// deadline, its cancellation, the current trace span, outgoing call metadata
// and log fields, and typed values.
//
// A Context is immutable and cheap to copy (a shared pointer to a node).
// Derive a new one with WithDeadline, WithCancel, WithSpan, WithFields,
// WithValue; the parent never changes. All methods are safe for concurrent
// use.
//
// A deadline is a point in time that Done() and Err() compare with the clock;
// it cancels nothing by itself. An operation that must be stopped when its
// deadline passes arms a ContextDeadline (deadline.h), which cancels a child
// context on time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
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

// A log field: a key and a value that is a text, an integer, a number, a
// boolean, a duration (written as hours/minutes/seconds with units) or an
// error (written as its text). The logger writes the fields of a request's
// context into every record bound to it.
using LogFieldValue =
    std::variant<std::string, int64_t, double, bool, std::chrono::nanoseconds, Error>;
struct LogField {
  std::string key;
  LogFieldValue value;
};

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
  // Why the context is done: the cause it was cancelled with (ContextCanceledError
  // for WithCancel, DeadlineExceededError when a ContextDeadline fired), else
  // DeadlineExceededError once past the deadline; empty while not done.
  Error Err() const;

  // The current span, invalid when there is none.
  const SpanContext& Span() const;

  // Outgoing call metadata, nearest first overriding.
  std::vector<std::pair<std::string, std::string>> Metadata() const;

  // The log fields of this context and its ancestors, in the order they were
  // attached (an ancestor's first); a key attached again keeps its first
  // place and takes the newer value. Constant time: no copy is made; the
  // reference stays valid while this context (or a copy of it) lives.
  const std::vector<LogField>& Fields() const;

  // Runs `fn` once when this context is cancelled (at once, on this thread,
  // when it already is). Deadlines do not fire callbacks by themselves: a
  // ContextDeadline (deadline.h) cancels on time.
  // Returns a registration (nullptr when `fn` already ran, or when this
  // context can never be cancelled). Destroying it unregisters the callback;
  // when the callback is running on another thread at that moment, the
  // destructor waits for it to return, so whatever the callback uses may be
  // destroyed right after the registration. (From inside the callback itself
  // it does not wait.)
  std::shared_ptr<void> OnCancel(std::function<void()> fn) const;

  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;
  // A child that is cancelled by the returned function or when this context is.
  std::pair<Context, CancelFunc> WithCancel() const;
  // The same, with the cause of the cancellation given to the function: the
  // child's Err() is that cause (ContextCanceledError when it is empty). A
  // cancellation coming from this context passes this context's cause on.
  using CancelCauseFunc = std::function<void(const Error& cause)>;
  std::pair<Context, CancelCauseFunc> WithCancelCause() const;
  // WithCancel, and `on_first_wait` runs once, on the registering thread,
  // when the first callback is registered on the child's cancellation
  // (OnCancel on it or on a context sharing its cancellation, or a
  // cancellable child made from it): when something first waits in a way
  // the cancellation must reach. It lets the owner start watching for a
  // cause of cancellation only once that can matter. It never runs when
  // nothing registers, nor after the child is cancelled.
  std::pair<Context, CancelFunc> WithCancelOnFirstWait(std::function<void()> on_first_wait) const;
  // A child with `deadline` (when it is tighter than the inherited one) and a
  // cancellation of its own, in one node, which this context's cancellation
  // does not reach by itself: the caller passes it on (OnCancel on this
  // context) for as long as it matters. Against WithDeadline plus
  // WithCancelCause it saves a node, the registration on this context and the
  // function object: for a child that mostly ends before anything could
  // cancel it.
  class Canceller;
  std::pair<Context, Canceller> WithDeadlineOwnCancel(Clock::time_point deadline) const;
  Context WithSpan(const SpanContext& span) const;
  Context WithMetadata(std::string key, std::string value) const;
  // A child that carries `fields` after the fields of this context.
  Context WithFields(std::vector<LogField> fields) const;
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

// Cancels the context it came with; the child's Err() is the cause given
// (ContextCanceledError when it is empty). Cancelling again does nothing.
// Cheap to copy; callable from any thread. An empty Canceller does nothing.
class Context::Canceller {
 public:
  Canceller() = default;
  void operator()(const Error& cause) const;

 private:
  friend class Context;
  explicit Canceller(std::shared_ptr<CancelState> state) : state_(std::move(state)) {}
  std::shared_ptr<CancelState> state_;
};

}  // namespace platform
