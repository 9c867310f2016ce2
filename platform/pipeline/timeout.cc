#include "platform/pipeline/timeout.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/version.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/http/response.h"
#include "platform/pipeline/request_text.h"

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

// The inner chain's writer: keeps the status, the header fields and the body
// until the waiter sends them. The inner chain writes on the request's
// strand, and the waiter reads only once the inner chain has finished, so the
// buffers need no lock; only closing may come from another thread (a
// cancellation), and it is atomic: every write after it is refused with the
// HTTP layer's handler time-out error and discarded.
//
// A handler whose answer is too large to hold asks for it to be streamed
// (StreamBody): from then on its writes go straight to the real writer,
// which the waiter leaves alone until the inner chain has finished.
class HeldWriter final : public http::ResponseWriter {
 public:
  // `real`: the request's own writer, which outlives every write made
  // through this one before it is closed.
  explicit HeldWriter(http::ResponseWriter* real) : real_(real) {}

  http::Headers& Header() override { return streaming_ ? real_->Header() : headers_; }
  void WriteHeader(int status) override {
    if (closed()) return;
    if (streaming_) return real_->WriteHeader(status);
    if (wrote_header_) return;
    wrote_header_ = true;
    status_ = status;
  }
  asio::awaitable<Error> Write(std::string_view data) override {
    if (closed()) co_return http::ErrHandlerTimeout();
    if (streaming_) co_return co_await real_->Write(data);
    if (!wrote_header_) {
      wrote_header_ = true;
      status_ = 200;
    }
    body_.append(data);
    co_return Error();
  }
  bool HeaderWritten() const override { return streaming_ ? real_->HeaderWritten() : wrote_header_; }
  int Status() const override { return streaming_ ? real_->Status() : status_; }

  // Only before the first Write, while the answer is still the handler's.
  bool StreamBody() override {
    if (streaming_) return true;
    if (closed() || !body_.empty() || !real_->StreamBody()) return false;
    CopyHead(*real_);
    streaming_ = true;
    return true;
  }
  void Abort() override {
    if (streaming_ && !closed()) real_->Abort();
  }
  bool streaming() const { return streaming_; }

  void Close() { closed_.store(true, std::memory_order_release); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Hands what was kept to `out`: each header name the inner chain set
  // replaces that name there, then the status (200 when none was set). The
  // kept body is then the caller's to write (a plain function, not a
  // coroutine: the usual answer costs no frame here). Only once the inner
  // chain has finished, and not for a streamed answer.
  const std::string& FlushHeadTo(http::ResponseWriter& out) {
    Close();
    CopyHead(out);
    out.WriteHeader(status_ == 0 ? 200 : status_);
    return body_;
  }

 private:
  // Each header name the inner chain set replaces that name on `out`; the
  // status goes along once set.
  void CopyHead(http::ResponseWriter& out) {
    http::Headers& to = out.Header();
    for (const auto& [k, v] : headers_.fields()) to.Del(k);
    for (const auto& [k, v] : headers_.fields()) to.Add(k, v);
    if (wrote_header_) out.WriteHeader(status_);
  }

  http::ResponseWriter* real_;
  http::Headers headers_;
  int status_ = 0;
  bool wrote_header_ = false;
  bool streaming_ = false;
  std::atomic<bool> closed_{false};
  std::string body_;
};

// What the inner coroutine owns: it may outlive the request's own coroutine.
// The inner coroutine runs on the request's executor (the connection's
// strand), so the waiter and the inner chain never run at once: a strand and
// a task of their own per request cost more than the rest of the chain.
struct InnerRun {
  explicit InnerRun(http::ResponseWriter* real) : out(real) {}

  // Which came first, the end of the inner chain or its cut-off (deadline or
  // the request's own cancellation); settled once, from any thread.
  enum Outcome : int { kRunning, kFinished, kCut };
  bool Settle(Outcome o) {
    int expected = kRunning;
    return outcome.compare_exchange_strong(expected, o, std::memory_order_acq_rel);
  }

  std::shared_ptr<const http::Handler> next;
  http::Request req;
  HeldWriter out;
  std::atomic<int> outcome{kRunning};
  std::exception_ptr fault;  // set before kFinished is settled, on the executor
  // The inner chain has returned (touched on the executor only): a streamed
  // answer's waiter waits for it even after the cut-off, because the inner
  // chain may be writing to the real writer.
  bool ended = false;
  // The waiter parks on it until the deadline; the end of the inner chain or
  // the request's cancellation cancels the wait earlier. One timer serves as
  // both the deadline and the wake-up. Made only once the inner chain has
  // given way: making a timer looks its service up under the execution
  // context's lock, which the loop threads would otherwise take per request.
  std::optional<asio::steady_timer> wake;
  // Set only once the inner chain has given way: keeps the executor's work
  // counted until the inner chain ends, also after the waiter has answered.
  asio::any_io_executor work;
};

// The inner chain, to its end. It settles the end itself, right after the
// chain returns, rather than in a completion handler of the spawn: an inner
// chain that answers without waiting is then found finished as soon as the
// start returns, and the waiter answers at once (no cancel registration, no
// timer, no wake-up). A fault is kept for the waiter to raise again.
template <class Awaitable>
Awaitable RunInner(std::shared_ptr<InnerRun> run) {
  try {
    co_await (*run->next)(run->req, run->out);
  } catch (...) {
    run->fault = std::current_exception();
  }
  run->ended = true;
  // Cancelling a timer nobody waits on touches no timer queue.
  if ((run->Settle(InnerRun::kFinished) || run->out.streaming()) && run->wake) run->wake->cancel();
}

// Starts the inner chain on `ex` (the executor the caller runs on) as a
// coroutine of its own, running it at once up to its first wait.
void StartInner(const asio::any_io_executor& ex, std::shared_ptr<InnerRun> run) {
#if BOOST_VERSION == 108100
  // co_spawn of this Asio first dispatches to `ex` (we are on it already),
  // takes two work counts through the type-erased executor, and when the
  // coroutine ends without having waited posts once more before its
  // completion; none of it is needed here (the work is counted by the waiter
  // once the chain gives way). The coroutine thread is started the way
  // co_spawn starts it, without those steps. Asio's internals: checked
  // against this version only, other versions take co_spawn.
  using EntryPoint =
      asio::awaitable<asio::detail::awaitable_thread_entry_point, asio::any_io_executor>;
  asio::detail::awaitable_thread<asio::any_io_executor> thread(
      RunInner<EntryPoint>(std::move(run)), ex, asio::cancellation_slot(),
      asio::cancellation_state());
  thread.launch();
#else
  asio::co_spawn(ex, RunInner<asio::awaitable<void>>(std::move(run)), asio::detached);
#endif
}

asio::awaitable<void> RunWithTimeout(std::shared_ptr<const http::Handler> next,
                                     std::chrono::milliseconds timeout, http::Request& r,
                                     http::ResponseWriter& w) {
  auto ex = co_await asio::this_coro::executor;
  // The inner chain's context: the request's, with the tighter deadline, and
  // cancelled (deadline exceeded) when the deadline passes first. The
  // request's own cancellation is passed on to it below, only while the
  // waiter waits: once the inner chain has returned, nothing under its
  // context is left to stop.
  auto [ctx, cancel] = r.ctx.WithDeadlineOwnCancel(Context::Clock::now() + timeout);
  const Context::Clock::time_point due = *ctx.Deadline();
  // Already cancelled (or past its deadline): the inner chain starts so.
  if (Error done = r.ctx.Err()) cancel(done);

  // The inner chain takes the request itself rather than a copy; it comes
  // back when the chain finishes, and is copied back when the chain is cut
  // off (it still holds it then). The outer context and body stay as they were.
  Context outer_ctx = r.ctx;
  std::shared_ptr<http::BodyReader> outer_body = r.body;
  std::shared_ptr<DetachableBody> body;
  auto run = std::make_shared<InnerRun>(&w);
  run->next = std::move(next);
  run->req = std::move(r);
  run->req.ctx = ctx;
  // A request without a body has no body bytes left on the connection: a
  // late read finds the body at its end without touching the socket.
  if (run->req.content_length != 0) {
    body = std::make_shared<DetachableBody>(outer_body);
    run->req.body = body;
  }
  auto restore = [&](http::Request taken) {
    r = std::move(taken);
    r.ctx = std::move(outer_ctx);
    r.body = std::move(outer_body);
  };

  StartInner(ex, run);

  if (run->outcome.load(std::memory_order_acquire) == InnerRun::kRunning) {
    // The inner chain gave way; it resumes only through this executor, so
    // nothing of it runs before the waiter parks below.
    run->work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    run->wake.emplace(ex);
    std::weak_ptr<InnerRun> weak = run;
    const Context* outer = &outer_ctx;  // outlives the registration, whose end waits for this
    // The client went away: the request's own context is cancelled.
    std::shared_ptr<void> reg = outer_ctx.OnCancel([weak, ex, outer, cancel = cancel] {
      auto run = weak.lock();
      const bool cut = run && run->Settle(InnerRun::kCut);
      // Refused at once, before the inner chain can resume and write late.
      if (cut) run->out.Close();
      // The inner chain's context takes the request's cause, before the
      // waiter wakes and reads it.
      cancel(outer->Err());
      if (!cut) return;
      // The timer is touched on the request's executor only.
      asio::post(ex, [weak] {
        if (auto run = weak.lock()) run->wake->cancel();
      });
    });
    if (run->outcome.load(std::memory_order_acquire) == InnerRun::kRunning) {
      run->wake->expires_at(due);
      auto [ec] = co_await run->wake->async_wait(asio::as_tuple(asio::use_awaitable));
      if (run->Settle(InnerRun::kCut)) {
        // The deadline came first: refuse the inner chain's writes, then
        // cancel its context so that its back-end work stops early.
        run->out.Close();
        if (!ec) cancel(DeadlineExceededError());
      }
    }
    reg.reset();
  }
  if (run->out.streaming() &&
      run->outcome.load(std::memory_order_acquire) != InnerRun::kFinished) {
    // A streamed answer cut off: its writes are refused and its context
    // cancelled by now, so it ends soon; until it has, it may still be
    // writing to `w`. What went out cannot be taken back: the answer ends
    // without its end.
    while (!run->ended) {
      run->wake->expires_at(asio::steady_timer::time_point::max());
      (void)co_await run->wake->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    restore(std::move(run->req));
    if (body) co_await body->Detach();
    w.Abort();
    co_return;
  }
  if (run->outcome.load(std::memory_order_acquire) == InnerRun::kFinished) {
    restore(std::move(run->req));
    if (run->fault) std::rethrow_exception(run->fault);
    // A streamed answer went out as it was written.
    if (run->out.streaming()) co_return;
    const std::string& kept = run->out.FlushHeadTo(w);
    if (!kept.empty()) (void)co_await w.Write(kept);
    co_return;
  }
  // From here on the inner chain's writes are refused and its reads fail.
  restore(run->req);
  run->out.Close();
  if (body) co_await body->Detach();
  int status = IsDeadlineExceeded(ctx.Err()) ? 503 : kStatusClientClosed;
  w.WriteHeader(status);
  (void)co_await w.Write(kTimeoutBody);
}

}  // namespace

http::Middleware TimeoutWrapper(const TimeoutSettings& settings) {
  std::chrono::milliseconds timeout = settings.timeout;
  return [timeout](http::Handler next) -> http::Handler {
    auto inner = std::make_shared<const http::Handler>(std::move(next));
    if (timeout.count() <= 0) return *inner;
    // Not a coroutine itself: the request goes straight to the one that runs.
    return [inner, timeout](http::Request& r, http::ResponseWriter& w) -> asio::awaitable<void> {
      const std::string* upgrade = r.headers.Find("Upgrade");
      if (upgrade != nullptr && *upgrade == "websocket") return (*inner)(r, w);
      return RunWithTimeout(inner, timeout, r, w);
    };
  };
}

}  // namespace platform::pipeline
