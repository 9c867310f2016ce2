#include "platform/pipeline/timeout.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <utility>

#include "platform/core/deadline.h"
#include "platform/http/response.h"

namespace platform::pipeline {

namespace {

namespace asio = boost::asio;
using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A body reader that can be closed while its reader runs elsewhere: reads
// after Detach fail, and Detach waits for a read under way to end.
class DetachableBody final : public http::BodyReader {
 public:
  explicit DetachableBody(std::shared_ptr<http::BodyReader> inner) : inner_(std::move(inner)) {}

  asio::awaitable<Result<size_t>> Read(std::span<char> buf) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (detached_) co_return Error::New("http: invalid Read on closed Body");
      reading_ = true;
    }
    Result<size_t> got = co_await inner_->Read(buf);
    std::shared_ptr<Wakeup> wake;
    {
      std::lock_guard<std::mutex> lock(mu_);
      reading_ = false;
      wake = std::move(waiter_);
    }
    if (wake) wake->try_send(boost::system::error_code());
    co_return got;
  }

  asio::awaitable<void> Detach() {
    auto ex = co_await asio::this_coro::executor;
    auto wake = std::make_shared<Wakeup>(ex, 1);
    {
      std::lock_guard<std::mutex> lock(mu_);
      detached_ = true;
      if (!reading_) co_return;
      waiter_ = wake;
    }
    co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
  }

 private:
  std::shared_ptr<http::BodyReader> inner_;
  std::mutex mu_;
  bool detached_ = false;
  bool reading_ = false;
  std::shared_ptr<Wakeup> waiter_;
};

// What the inner coroutine owns: it may outlive the request's own coroutine.
// The inner coroutine runs on the request's executor (the connection's
// strand), so the waiter and the inner chain never run at once: a strand and
// a task of their own per request cost more than the rest of the chain.
struct InnerRun {
  explicit InnerRun(const asio::any_io_executor& ex)
      : wake(ex, asio::steady_timer::time_point::max()) {}

  // Which came first, the end of the inner chain or the cancellation of its
  // context; settled once, from either thread.
  enum Outcome : int { kRunning, kFinished, kCut };
  bool Settle(Outcome o) {
    int expected = kRunning;
    return outcome.compare_exchange_strong(expected, o, std::memory_order_acq_rel);
  }

  std::shared_ptr<const http::Handler> next;
  http::Request req;
  http::BufferedResponseWriter out;
  std::atomic<int> outcome{kRunning};
  std::exception_ptr fault;  // set before kFinished is settled, on the executor
  // The waiter parks on it; whichever outcome comes first cancels the wait.
  asio::steady_timer wake;
};

asio::awaitable<void> RunWithTimeout(const std::shared_ptr<const http::Handler>& next,
                                     std::chrono::milliseconds timeout, http::Request& r,
                                     http::ResponseWriter& w) {
  auto ex = co_await asio::this_coro::executor;
  ContextDeadline deadline(ex, r.ctx, timeout);
  auto body = std::make_shared<DetachableBody>(r.body);
  auto run = std::make_shared<InnerRun>(ex);
  run->next = next;
  run->req = r;
  run->req.ctx = deadline.ctx();
  run->req.body = body;
  asio::co_spawn(
      ex, [run]() -> asio::awaitable<void> { co_await (*run->next)(run->req, run->out); },
      [run](std::exception_ptr fault) {
        run->fault = std::move(fault);
        if (run->Settle(InnerRun::kFinished)) run->wake.cancel();
      });

  if (run->outcome.load(std::memory_order_acquire) == InnerRun::kRunning) {
    std::weak_ptr<InnerRun> weak = run;
    auto cut = [weak, ex] {
      auto run = weak.lock();
      if (!run || !run->Settle(InnerRun::kCut)) return;
      // Refused at once, before the inner chain can resume and write late.
      run->out.Close();
      // The timer is touched on the request's executor only.
      asio::post(ex, [weak] {
        if (auto run = weak.lock()) run->wake.cancel();
      });
    };
    // The child context is cancelled by its deadline or with the request's own.
    std::shared_ptr<void> reg = deadline.ctx().OnCancel(cut);
    if (deadline.ctx().Err()) cut();
    if (run->outcome.load(std::memory_order_acquire) == InnerRun::kRunning) {
      auto [ec] = co_await run->wake.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)ec;
    }
    reg.reset();
  }
  if (run->outcome.load(std::memory_order_acquire) == InnerRun::kFinished) {
    deadline.Disarm();
    if (run->fault) std::rethrow_exception(run->fault);
    (void)co_await run->out.FlushTo(w);
    co_return;
  }
  // From here on the inner chain's writes are refused and its reads fail.
  run->out.Close();
  co_await body->Detach();
  int status = IsDeadlineExceeded(deadline.ctx().Err()) ? 503 : kStatusClientClosed;
  w.WriteHeader(status);
  (void)co_await w.Write(kTimeoutBody);
}

}  // namespace

http::Middleware TimeoutWrapper(const TimeoutSettings& settings) {
  std::chrono::milliseconds timeout = settings.timeout;
  return [timeout](http::Handler next) -> http::Handler {
    auto inner = std::make_shared<const http::Handler>(std::move(next));
    if (timeout.count() <= 0) return *inner;
    return [inner, timeout](http::Request& r, http::ResponseWriter& w) -> asio::awaitable<void> {
      if (r.headers.Get("Upgrade") == "websocket") {
        co_await (*inner)(r, w);
      } else {
        co_await RunWithTimeout(inner, timeout, r, w);
      }
    };
  };
}

}  // namespace platform::pipeline
