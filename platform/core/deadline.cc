#include "platform/core/deadline.h"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace platform {

// Shared by the ContextDeadline and the timer's handler, which may outlive
// it until the executor runs the cancelled wait.
struct ContextDeadline::State {
  std::mutex mu;
  std::condition_variable fired;
  std::optional<boost::asio::steady_timer> timer;  // under mu
  bool disarmed = false;                           // under mu
  bool firing = false;                             // under mu: the expiry is cancelling
  std::thread::id firing_thread;                   // under mu
  std::atomic<bool> expired{false};
  Context::CancelCauseFunc cancel;
  std::shared_ptr<void> on_cancel;  // disarms when the child is cancelled

  void Disarm() {
    std::unique_lock<std::mutex> lock(mu);
    // An expiry that is cancelling finishes first, so that after Disarm()
    // the outcome is settled. (The cancellation's own callbacks disarm on
    // the firing thread: they must not wait for themselves.)
    if (firing && firing_thread != std::this_thread::get_id()) {
      fired.wait(lock, [&] { return !firing; });
    }
    disarmed = true;
    if (timer) timer->cancel();
  }

  void Expire() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (disarmed) return;
      disarmed = true;  // fires once; a later Disarm() finds nothing to do
      firing = true;
      firing_thread = std::this_thread::get_id();
      expired = true;
    }
    cancel(DeadlineExceededError());
    {
      std::lock_guard<std::mutex> lock(mu);
      firing = false;
    }
    fired.notify_all();
  }
};

ContextDeadline::ContextDeadline(const boost::asio::any_io_executor& executor,
                                 const Context& parent)
    : ContextDeadline(executor, parent, std::optional<Clock::time_point>()) {}

ContextDeadline::ContextDeadline(const boost::asio::any_io_executor& executor,
                                 const Context& parent, Clock::time_point deadline)
    : ContextDeadline(executor, parent, std::optional<Clock::time_point>(deadline)) {}

ContextDeadline::ContextDeadline(const boost::asio::any_io_executor& executor,
                                 const Context& parent, Clock::duration timeout)
    : ContextDeadline(executor, parent, std::optional<Clock::time_point>(Clock::now() + timeout)) {}

ContextDeadline::ContextDeadline(const boost::asio::any_io_executor& executor,
                                 const Context& parent, std::optional<Clock::time_point> deadline)
    : state_(std::make_shared<State>()) {
  Context base = deadline ? parent.WithDeadline(*deadline) : parent;
  auto [child, cancel] = base.WithCancelCause();
  ctx_ = std::move(child);
  state_->cancel = std::move(cancel);

  const std::optional<Clock::time_point> due = ctx_.Deadline();
  if (!due) return;
  if (Error err = ctx_.Err()) {
    // Cancelled already, or due already: no timer to arm.
    if (IsDeadlineExceeded(err)) state_->Expire();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->timer.emplace(executor, *due);
    state_->timer->async_wait([state = state_](const boost::system::error_code& ec) {
      if (!ec) state->Expire();  // an error: disarmed
    });
  }
  // Any cancellation of the child (the parent's included) disarms. Holding
  // the state weakly: the registration lives in the state itself.
  std::weak_ptr<State> weak = state_;
  state_->on_cancel = ctx_.OnCancel([weak] {
    if (auto s = weak.lock()) s->Disarm();
  });
}

ContextDeadline& ContextDeadline::operator=(ContextDeadline&& other) noexcept {
  if (this != &other) {
    Disarm();
    ctx_ = std::move(other.ctx_);
    state_ = std::move(other.state_);
  }
  return *this;
}

ContextDeadline::~ContextDeadline() { Disarm(); }

void ContextDeadline::Disarm() {
  if (state_) state_->Disarm();
}

void ContextDeadline::Cancel() {
  if (state_) state_->cancel(ContextCanceledError());
}

bool ContextDeadline::Expired() const { return state_ && state_->expired.load(); }

}  // namespace platform
