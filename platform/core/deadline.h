// ContextDeadline: "this deadline cancels that operation", in one place.
//
// A back end that runs an operation under a context (a gRPC call, a SQL
// statement, a handler under the request time-out) makes a ContextDeadline
// for it. It derives a child of the caller's context whose deadline is the
// tighter of the caller's and the operation's own, and arms a timer on an
// Asio executor that cancels the child, with DeadlineExceededError as its
// Err(), when that deadline passes. The operation registers how to abort
// itself with ctx().OnCancel (TryCancel, KILL QUERY, closing a socket) and
// keeps the ContextDeadline alive while it runs:
//
//   ContextDeadline deadline(executor, ctx, std::chrono::milliseconds(2000));
//   auto abort = deadline.ctx().OnCancel([&call] { call.TryCancel(); });
//   ... await the operation with deadline.ctx() ...
//   // leaving the scope destroys `abort` then `deadline`: the timer is disarmed
//
// The timer is disarmed when the operation finishes (Disarm() or the
// destructor) and as soon as the child is cancelled for any other reason
// (the caller's context was cancelled, or Cancel()), so a finished or
// abandoned operation leaves no timer behind. Disarming never cancels the
// child: the callbacks of a finished operation do not run.
//
// Thread-safety: the methods may be called from any thread; the timer runs
// on `executor` (which must keep running for the timer to fire). The expiry
// and Disarm() exclude each other: Disarm() waits for an expiry that is
// cancelling the child on another thread, so once it has returned Expired()
// is final and the deadline cancels nothing more. A moved-from
// ContextDeadline may only be destroyed or assigned to.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>

#include "platform/core/context.h"

namespace platform {

class ContextDeadline {
 public:
  using Clock = Context::Clock;

  // The child keeps the parent's deadline (or none: then nothing is armed
  // and the child is only cancelled with its parent or by Cancel()).
  ContextDeadline(const boost::asio::any_io_executor& executor, const Context& parent);
  // The tighter of the parent's deadline and `deadline`.
  ContextDeadline(const boost::asio::any_io_executor& executor, const Context& parent,
                  Clock::time_point deadline);
  // The tighter of the parent's deadline and `timeout` from now.
  ContextDeadline(const boost::asio::any_io_executor& executor, const Context& parent,
                  Clock::duration timeout);

  ContextDeadline(ContextDeadline&&) noexcept = default;
  ContextDeadline& operator=(ContextDeadline&& other) noexcept;
  ContextDeadline(const ContextDeadline&) = delete;
  ContextDeadline& operator=(const ContextDeadline&) = delete;
  ~ContextDeadline();

  // The child context to run the operation under.
  const Context& ctx() const { return ctx_; }

  // The operation has finished: the timer is cancelled, the child is left
  // as it is. Idempotent.
  void Disarm();
  // Cancels the child now (Err() is ContextCanceledError), which also
  // disarms the timer.
  void Cancel();
  // True when this deadline cancelled the child (its timer fired, or the
  // deadline had passed when it was made). A child cancelled through its
  // parent reports the parent's cause in ctx().Err() and Expired() false.
  bool Expired() const;

  struct State;

 private:
  ContextDeadline(const boost::asio::any_io_executor& executor, const Context& parent,
                  std::optional<Clock::time_point> deadline);

  Context ctx_;
  std::shared_ptr<State> state_;
};

}  // namespace platform
