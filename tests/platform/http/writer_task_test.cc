/*
 * Checks the buffering response writer and the background Task on which handlers run or could be
 * waited for. A BufferedResponseWriter holds status, headers and body until FlushTo passes them to
 * another writer and leaves the buffer closed. A Task runs its body apart from whoever waits, so
 * Wait may return on a deadline or a cancelled context while the body goes on, and a later Wait
 * can still see it end. RunAsync drives each coroutine to completion and hands back its result for
 * ordinary assertions.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "platform/http/handler.h"
#include "platform/http/response.h"
#include "platform/http/testing/async.h"

namespace platform::http {
namespace {

using testing::RunAsync;
using namespace std::chrono_literals;

// The first status decision stands. A Write with no status set fixes it at 200, so a later 500 is
// ignored; likewise 201 followed by 202 flushes as 201. A handler that does nothing still yields
// 200 with an empty body.
TEST(BufferedResponseWriterTest, KeepsThenFlushes) {
  struct Row {
    std::string name;
    std::function<asio::awaitable<void>(ResponseWriter&)> write;
    int status;
    // Fields in the order they were added, with one entry for each value, so a name added twice
    // appears twice.
    std::vector<Headers::Field> headers;
    std::string body;
  };
  const std::vector<Row> rows = {
      {"nothing written: 200, empty",
       [](ResponseWriter&) -> asio::awaitable<void> { co_return; },
       200,
       {},
       ""},
      {"write without status",
       [](ResponseWriter& w) -> asio::awaitable<void> {
         w.Header().Set("X-A", "1");
         (void)co_await w.Write("ab");
         (void)co_await w.Write("c");
         w.WriteHeader(500);  // too late: 200 stands
       },
       200,
       {{"X-A", "1"}},
       "abc"},
      {"status then body",
       [](ResponseWriter& w) -> asio::awaitable<void> {
         w.Header().Add("X-M", "1");
         w.Header().Add("X-M", "2");
         w.WriteHeader(201);
         w.WriteHeader(202);
         (void)co_await w.Write("x");
       },
       201,
       {{"X-M", "1"}, {"X-M", "2"}},
       "x"},
      {"plain-text error",
       [](ResponseWriter& w) -> asio::awaitable<void> {
         (void)co_await WriteError(w, 400, "field \"id\" is not set");
       },
       400,
       {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
       "field \"id\" is not set\n"},
      {"not found",
       [](ResponseWriter& w) -> asio::awaitable<void> { (void)co_await WriteNotFound(w); },
       404,
       {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
       "404 page not found\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BufferedResponseWriter buffered, out;
    out.Header().Set("X-M", "outer");  // replaced by the handler's own X-M, if any
    Error e = RunAsync([&]() -> asio::awaitable<Error> {
      co_await row.write(buffered);
      co_return co_await buffered.FlushTo(out);
    });
    EXPECT_FALSE(e);
    EXPECT_EQ(out.Status(), row.status);
    EXPECT_EQ(out.body(), row.body);
    // The preset "outer" field stays in place when the handler sets no X-M of its own. It is
    // filtered out here so that each row lists just the headers its handler produced.
    std::vector<Headers::Field> got;
    for (const auto& f : out.Header().fields()) {
      if (f != Headers::Field{"X-M", "outer"}) got.push_back(f);
    }
    EXPECT_EQ(got, row.headers);
    // Flushing also closes the buffer, so it cannot be written to and flushed as a fresh response
    // afterwards.
    EXPECT_TRUE(buffered.closed());
  }
}

TEST(BufferedResponseWriterTest, RefusesWritesAfterClose) {
  BufferedResponseWriter w;
  Error first = RunAsync([&]() -> asio::awaitable<Error> { co_return co_await w.Write("kept"); });
  EXPECT_FALSE(first);
  // Close reports whether this call did the closing: true the first time, false once the writer is
  // closed already.
  EXPECT_TRUE(w.Close());
  EXPECT_FALSE(w.Close());
  Error late = RunAsync([&]() -> asio::awaitable<Error> { co_return co_await w.Write("late"); });
  ASSERT_TRUE(late);
  EXPECT_EQ(late.Text(), "http: Handler timeout");
  EXPECT_TRUE(IsHandlerTimeout(late));
  // A timeout is recognised through wrapping but not by its message: a new error with the very
  // same text does not count.
  EXPECT_TRUE(IsHandlerTimeout(Error::Wrap(late, "wrapped")));
  EXPECT_FALSE(IsHandlerTimeout(Error::New("http: Handler timeout")));
  // The first Write already fixed the status at 200, so this changes nothing, and the body keeps
  // just what came before the close.
  w.WriteHeader(503);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.body(), "kept");
}

using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Each row waits twice. The first Wait shows which event came first, and the second, made after
// the gate is opened, shows that a body left running by a deadline or a cancellation still ends
// normally.
TEST(TaskTest, WaitOutcomes) {
  enum class Body { kQuick, kBlocked, kThrows };
  struct Row {
    std::string name;
    Body body;
    bool cancel_ctx;
    Task::WaitResult want;
  };
  for (const Row& row : std::vector<Row>{
           {"ends first", Body::kQuick, false, Task::WaitResult::kFinished},
           {"deadline first", Body::kBlocked, false, Task::WaitResult::kDeadline},
           {"context cancelled first", Body::kBlocked, true, Task::WaitResult::kCancelled},
           {"exception kept for the waiter", Body::kThrows, false, Task::WaitResult::kFinished},
       }) {
    SCOPED_TRACE(row.name);
    // Filled inside the coroutine and checked after it, because the task handle is local to the
    // coroutine.
    bool finished_after = false;
    std::string what;
    Task::WaitResult got = RunAsync([&]() -> asio::awaitable<Task::WaitResult> {
      auto ex = co_await asio::this_coro::executor;
      // Room for one message lets try_send below succeed even if the body is not receiving at that
      // moment. Both the coroutine and the body hold the channel, so it lives as long as either
      // needs it.
      auto gate = std::make_shared<Gate>(ex, 1);
      Body kind = row.body;
      auto task = Task::Spawn(ex, [gate, kind]() -> asio::awaitable<void> {
        // The exception does not come out of Wait, which reports kFinished as for a normal end. It
        // is stored in the task and read through exception().
        if (kind == Body::kThrows) throw std::runtime_error("boom");
        if (kind == Body::kBlocked) {
          (void)co_await gate->async_receive(asio::as_tuple(asio::use_awaitable));
        }
      });
      auto [ctx, cancel] = Context::Background().WithCancel();
      // Cancelled before the wait begins. With the body blocked and the deadline 30 seconds away,
      // the context is what ends this wait.
      if (row.cancel_ctx) cancel();
      // Generous when the body ends by itself; short when it cannot end.
      auto deadline =
          Context::Clock::now() + (row.body == Body::kBlocked && !row.cancel_ctx ? 20ms : 30s);
      Task::WaitResult r = co_await task->Wait(deadline, ctx);
      // The body keeps running past the wait: let it end and wait again.
      gate->try_send(boost::system::error_code());
      // Without a deadline this returns once the body has ended, and it also works on a task that
      // had finished before the first Wait.
      Task::WaitResult again = co_await task->Wait(std::nullopt);
      EXPECT_EQ(again, Task::WaitResult::kFinished);
      finished_after = task->finished();
      if (auto e = task->exception()) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          what = ex.what();
        }
      }
      co_return r;
    });
    EXPECT_EQ(got, row.want);
    EXPECT_TRUE(finished_after);
    EXPECT_EQ(what, row.body == Body::kThrows ? "boom" : "");
  }
}

// The body sleeps on a one-hour timer, so a prompt end with operation_aborted shows that Cancel
// reached the operation the body was awaiting.
TEST(TaskTest, CancelReachesTheBody) {
  bool aborted = RunAsync([&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto result = std::make_shared<bool>(false);
    auto task = Task::Spawn(ex, [ex, result]() -> asio::awaitable<void> {
      asio::steady_timer t(ex, std::chrono::hours(1));
      auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      *result = ec == asio::error::operation_aborted;
    });
    // Cancelling asks the body to stop; the Wait that follows lets it store its result, which
    // could otherwise be read too early.
    task->Cancel();
    (void)co_await task->Wait(std::nullopt);
    co_return *result;
  });
  EXPECT_TRUE(aborted);
}

}  // namespace
}  // namespace platform::http
