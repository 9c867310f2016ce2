/*
 * Runs a coroutine on a strand of its own and lets other coroutines wait for its end. Spawn
 * creates a shared State that both the Task and the completion callback hold, so the outcome stays
 * readable whichever goes first. Completion stores the flag and the exception under the mutex,
 * then wakes the registered waiters through one-slot channels; Wait reads the flag again after
 * waking to choose its result. Cancellation takes another path, through the strand and without the
 * mutex.
 */
#include "platform/http/handler.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <vector>

namespace platform::http {

namespace {
using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
}

struct Task::State {
  explicit State(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // touched on `strand` only

  std::mutex mu;
  bool finished = false;
  std::exception_ptr exception;
  std::vector<std::shared_ptr<Wakeup>> waiters;
};

std::shared_ptr<Task> Task::Spawn(asio::any_io_executor ex,
                                  std::function<asio::awaitable<void>()> body) {
  auto state = std::make_shared<State>(ex);
  auto task = std::make_shared<Task>(state);
  auto done = [state](std::exception_ptr e) {
    std::vector<std::shared_ptr<Wakeup>> waiters;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      state->finished = true;
      state->exception = e;
      // Taking the list out under the lock lets the sends below run without holding the mutex.
      waiters.swap(state->waiters);
    }
    for (auto& w : waiters) w->try_send(boost::system::error_code());
  };
  // Bind the slot on the strand so that Cancel() and the body never race.
  asio::dispatch(state->strand, [state, body = std::move(body), done = std::move(done)]() mutable {
    asio::co_spawn(state->strand, std::move(body),
                   asio::bind_cancellation_slot(state->signal.slot(), std::move(done)));
  });
  return task;
}

asio::awaitable<Task::WaitResult> Task::Wait(std::optional<Context::Clock::time_point> deadline,
                                             const Context& ctx) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<Wakeup>(ex, 1);
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Checking and registering under one lock leaves no gap: a body that ended earlier is seen
    // here, and one that ends later finds the channel in the list.
    if (state_->finished) co_return WaitResult::kFinished;
    state_->waiters.push_back(wake);
  }
  // A wake-up sent before we start waiting stays in the channel, so none is lost.
  std::shared_ptr<void> reg = ctx.OnCancel([wake] { wake->try_send(boost::system::error_code()); });
  if (deadline) {
    asio::steady_timer timer(ex, *deadline);
    co_await (wake->async_receive(asio::as_tuple(asio::use_awaitable)) ||
              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  } else {
    co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
  }
  reg.reset();
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // The flag decides, not the event that woke us: a body that ends just as the deadline passes
    // still counts as finished.
    if (state_->finished) co_return WaitResult::kFinished;
    auto& ws = state_->waiters;
    // A waiter that gives up removes its channel, so repeated timed waits on a long body do not
    // pile up entries.
    std::erase(ws, wake);
  }
  // A context that ran into its own deadline reports kDeadline, just as a passed `deadline` does.
  if (ctx.Err() && !IsDeadlineExceeded(ctx.Err())) co_return WaitResult::kCancelled;
  co_return WaitResult::kDeadline;
}

void Task::Cancel() {
  // The copy keeps State alive until the posted emit has run, even if the Task is destroyed before
  // that.
  auto state = state_;
  asio::post(state->strand, [state] { state->signal.emit(asio::cancellation_type::all); });
}

bool Task::finished() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->finished;
}

std::exception_ptr Task::exception() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->exception;
}

}  // namespace platform::http
