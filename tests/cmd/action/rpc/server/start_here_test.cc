#include "cmd/action/rpc/server/start_here.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <thread>
#include <vector>

namespace actionserver {
namespace {

namespace asio = boost::asio;
using Wrapped = StartHereExecutor<asio::io_context::executor_type>;

// Where each step of a coroutine ran, in order.
struct Trace {
  std::vector<std::thread::id> steps;
  std::atomic<bool> done{false};
};

// Step 1 at the start, step 2 after a dispatch (which an io thread would
// run inline), step 3 after a timer that must really wait, step 4 after a
// post.
asio::awaitable<void> Steps(Trace* t) {
  t->steps.push_back(std::this_thread::get_id());
  co_await asio::dispatch(asio::use_awaitable);
  t->steps.push_back(std::this_thread::get_id());
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  co_await timer.async_wait(asio::use_awaitable);
  t->steps.push_back(std::this_thread::get_id());
  co_await asio::post(asio::use_awaitable);
  t->steps.push_back(std::this_thread::get_id());
}

void Spawn(const asio::any_io_executor& ex, Trace* t, std::thread::id* handler_thread) {
  asio::co_spawn(ex, Steps(t), [t, handler_thread](std::exception_ptr) {
    *handler_thread = std::this_thread::get_id();
    t->done = true;
  });
}

void RunUntilDone(asio::io_context& io, std::thread::id* io_thread, const Trace& t) {
  std::thread runner([&] {
    *io_thread = std::this_thread::get_id();
    auto guard = asio::make_work_guard(io);
    while (!t.done) io.run_for(std::chrono::milliseconds(10));
  });
  runner.join();
}

// Inside a scope the coroutine runs here up to the timer, which it cannot
// pass without the io_context; everything after that runs on the io thread.
// Outside a scope nothing runs before the io_context does.
TEST(StartHereExecutor, RunsTheFirstStepsOnTheCallingThreadOnlyInsideAScope) {
  struct Case {
    const char* name;
    bool scoped;
    size_t steps_before_run;  // steps done when co_spawn has returned
  };
  for (const Case& c : {Case{"inside a scope", true, 2}, Case{"outside", false, 0}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    const asio::any_io_executor ex = Wrapped(io.get_executor());
    Trace t;
    std::thread::id handler_thread;
    if (c.scoped) {
      StartHereScope here;
      Spawn(ex, &t, &handler_thread);
    } else {
      Spawn(ex, &t, &handler_thread);
    }
    ASSERT_EQ(t.steps.size(), c.steps_before_run);
    for (const auto& id : t.steps) EXPECT_EQ(id, std::this_thread::get_id());

    std::thread::id io_thread;
    RunUntilDone(io, &io_thread, t);
    ASSERT_EQ(t.steps.size(), 4u);
    for (size_t i = c.steps_before_run; i < t.steps.size(); ++i) {
      EXPECT_EQ(t.steps[i], io_thread) << "step " << i + 1;
    }
    EXPECT_EQ(handler_thread, io_thread);
  }
}

// Posted work never runs inline, even inside a scope; dispatched work does.
TEST(StartHereExecutor, PostStaysOnTheIoContextInsideAScope) {
  asio::io_context io;
  const asio::any_io_executor ex = Wrapped(io.get_executor());
  bool posted = false;
  bool dispatched = false;
  {
    StartHereScope here;
    asio::post(ex, [&] { posted = true; });
    asio::dispatch(ex, [&] { dispatched = true; });
  }
  EXPECT_TRUE(dispatched);
  EXPECT_FALSE(posted);
  bool dispatched_outside = false;
  asio::dispatch(ex, [&] { dispatched_outside = true; });
  EXPECT_FALSE(dispatched_outside);
  io.run();
  EXPECT_TRUE(posted);
  EXPECT_TRUE(dispatched_outside);
}

// Scopes nest: leaving an inner one keeps the outer one in force.
TEST(StartHereExecutor, ScopesNest) {
  asio::io_context io;
  const asio::any_io_executor ex = Wrapped(io.get_executor());
  StartHereScope outer;
  { StartHereScope inner; }
  bool ran = false;
  asio::dispatch(ex, [&] { ran = true; });
  EXPECT_TRUE(ran);
}

// The wrapper answers for the io_context it wraps, so I/O objects and
// timers made from it belong to that io_context.
TEST(StartHereExecutor, BelongsToTheWrappedContext) {
  asio::io_context io;
  const asio::any_io_executor ex = Wrapped(io.get_executor());
  EXPECT_EQ(&asio::query(ex, asio::execution::context), &io);
  EXPECT_TRUE(ex == asio::any_io_executor(Wrapped(io.get_executor())));
  asio::io_context other;
  EXPECT_FALSE(ex == asio::any_io_executor(Wrapped(other.get_executor())));
}

}  // namespace
}  // namespace actionserver
