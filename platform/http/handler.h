// Handlers, wrappers, and running a handler as a task of its own.
//
// A Handler is a coroutine that answers one request through its writer.
// A Middleware wraps a Handler into another Handler; wrappers are built once
// at start and shared by every request, so they must be safe for concurrent
// use and keep per-request state on the coroutine frame.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "platform/core/context.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace platform::http {

namespace asio = boost::asio;

using Handler = std::function<asio::awaitable<void>(Request&, ResponseWriter&)>;
using Middleware = std::function<Handler(Handler)>;

// A coroutine started on its own strand that keeps running whatever its
// starter does; the starter may wait for its end with a deadline, and may ask
// it to stop through Asio cancellation. An exception that escapes the body is
// kept and handed to the waiter, which may raise it again.
//
// Thread-safety: every member may be called from any thread.
class Task : public std::enable_shared_from_this<Task> {
 public:
  enum class WaitResult { kFinished, kDeadline, kCancelled };

  // Starts `body` at once. The body must keep what it uses alive itself
  // (capture shared pointers): the starter may return before the body ends.
  static std::shared_ptr<Task> Spawn(asio::any_io_executor ex,
                                     std::function<asio::awaitable<void>()> body);

  // Waits until the body ends (kFinished), `deadline` passes (kDeadline) or
  // `ctx` is cancelled (kCancelled). The body is not stopped by this.
  asio::awaitable<WaitResult> Wait(std::optional<Context::Clock::time_point> deadline,
                                   const Context& ctx = Context::Background());

  // Emits an Asio cancellation to the body's current operation (a body that
  // is not inside a cancellable operation at that moment does not see it;
  // the request's Context is the lasting signal).
  void Cancel();

  bool finished() const;
  // What escaped the body, if anything; valid once finished.
  std::exception_ptr exception() const;

  struct State;  // private
  explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::http
