#include "platform/core/deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

// Generous bound for anything that should happen "soon" on a loaded machine.
constexpr auto kPatience = 20s;

// Runs the io_context until it has no work left; false when that takes longer
// than kPatience (a timer still armed far in the future keeps it busy).
bool RunUntilIdle(boost::asio::io_context& io) {
  io.restart();
  io.run_for(kPatience);
  return io.stopped();
}

// Counts the cancellations the operation would see.
struct Watch {
  std::atomic<int> fired{0};
  std::shared_ptr<void> reg;
  explicit Watch(const Context& ctx) : reg(ctx.OnCancel([this] { fired++; })) {}
};

TEST(ContextDeadlineTest, CancelsTheChildWhenTheDeadlinePasses) {
  struct Case {
    std::string name;
    std::optional<Clock::duration> own;     // the operation's own time-out
    std::optional<Clock::duration> parent;  // the caller's
    Clock::duration want;                   // the child's deadline, from the start
  };
  const std::vector<Case> cases = {
      {"own time-out", 50ms, std::nullopt, 50ms},
      {"caller's tighter deadline", 1h, 60ms, 60ms},
      {"own tighter than the caller's", 40ms, 1h, 40ms},
      {"caller's deadline only", std::nullopt, 30ms, 30ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    const Clock::time_point start = Clock::now();
    Context parent =
        c.parent ? Context::Background().WithDeadline(start + *c.parent) : Context::Background();
    std::optional<ContextDeadline> d;
    if (c.own) {
      d.emplace(io.get_executor(), parent, start + *c.own);
    } else {
      d.emplace(io.get_executor(), parent);
    }
    ASSERT_TRUE(d->ctx().Deadline().has_value());
    EXPECT_EQ(*d->ctx().Deadline(), start + c.want);
    Watch watch(d->ctx());
    EXPECT_FALSE(d->ctx().Done());

    ASSERT_TRUE(RunUntilIdle(io));  // the timer fires, then nothing is left
    EXPECT_EQ(watch.fired.load(), 1);
    EXPECT_TRUE(d->Expired());
    EXPECT_TRUE(IsDeadlineExceeded(d->ctx().Err()));
    EXPECT_GE(Clock::now(), start + c.want) << "fired before the deadline";
    EXPECT_FALSE(IsCanceled(parent.Err()));
    d->Disarm();  // after the fact: changes nothing
    EXPECT_TRUE(d->Expired());
  }
}

// Whatever ends the operation first disarms the timer: the io_context runs
// out of work at once although the deadline is an hour away.
TEST(ContextDeadlineTest, DisarmedWhenTheOperationEndsFirst) {
  struct Case {
    std::string name;
    std::function<void(ContextDeadline&, Context::CancelFunc&)> end;
    bool child_cancelled;
  };
  const std::vector<Case> cases = {
      {"disarm", [](ContextDeadline& d, Context::CancelFunc&) { d.Disarm(); }, false},
      {"disarm twice",
       [](ContextDeadline& d, Context::CancelFunc&) {
         d.Disarm();
         d.Disarm();
       },
       false},
      {"parent cancelled", [](ContextDeadline&, Context::CancelFunc& cancel) { cancel(); }, true},
      {"cancel", [](ContextDeadline& d, Context::CancelFunc&) { d.Cancel(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto [parent, cancel_parent] = Context::Background().WithCancel();
    ContextDeadline d(io.get_executor(), parent, 1h);
    Watch watch(d.ctx());
    c.end(d, cancel_parent);
    ASSERT_TRUE(RunUntilIdle(io)) << "the timer is still armed";
    EXPECT_FALSE(d.Expired());
    EXPECT_EQ(watch.fired.load(), c.child_cancelled ? 1 : 0);
    EXPECT_EQ(d.ctx().Done(), c.child_cancelled);
    EXPECT_EQ(IsCanceled(d.ctx().Err()), c.child_cancelled);
  }
}

TEST(ContextDeadlineTest, DestructorDisarmsAndLeavesTheChildAlone) {
  boost::asio::io_context io;
  Context child;
  std::atomic<int> fired{0};
  std::shared_ptr<void> reg;
  {
    ContextDeadline d(io.get_executor(), Context::Background(), 1h);
    child = d.ctx();
    reg = child.OnCancel([&] { fired++; });
    ContextDeadline moved = std::move(d);  // the timer goes with it
    EXPECT_EQ(moved.ctx().Deadline(), child.Deadline());
  }
  ASSERT_TRUE(RunUntilIdle(io));
  EXPECT_EQ(fired.load(), 0);
  EXPECT_FALSE(child.Done());
}

TEST(ContextDeadlineTest, DueOrCancelledAlreadyArmsNothing) {
  boost::asio::io_context io;
  {
    ContextDeadline d(io.get_executor(), Context::Background(), -1ms);
    EXPECT_TRUE(d.Expired());
    EXPECT_TRUE(IsDeadlineExceeded(d.ctx().Err()));
    int fired = 0;
    auto reg = d.ctx().OnCancel([&] { fired++; });  // runs at once
    EXPECT_EQ(fired, 1);
  }
  {
    auto [parent, cancel] = Context::Background().WithCancel();
    cancel();
    ContextDeadline d(io.get_executor(), parent, 1h);
    EXPECT_FALSE(d.Expired());
    EXPECT_TRUE(IsCanceled(d.ctx().Err()));
  }
  {
    // No deadline anywhere: nothing to arm, only cancellation.
    ContextDeadline d(io.get_executor(), Context::Background());
    EXPECT_FALSE(d.ctx().Deadline().has_value());
    EXPECT_FALSE(d.ctx().Done());
    d.Cancel();
    EXPECT_TRUE(IsCanceled(d.ctx().Err()));
    EXPECT_FALSE(d.Expired());
  }
  EXPECT_TRUE(RunUntilIdle(io));
}

// A parent's deadline that fires reaches the children of its child: the
// nested operation sees the deadline as its cause.
TEST(ContextDeadlineTest, NestedDeadlinesPassTheCauseOn) {
  boost::asio::io_context io;
  ContextDeadline outer(io.get_executor(), Context::Background(), 30ms);
  ContextDeadline inner(io.get_executor(), outer.ctx().WithFields({{"op", std::string("x")}}), 1h);
  Watch watch(inner.ctx());
  ASSERT_TRUE(RunUntilIdle(io));
  EXPECT_TRUE(outer.Expired());
  EXPECT_FALSE(inner.Expired());  // its own timer did not fire, it was disarmed
  EXPECT_EQ(watch.fired.load(), 1);
  EXPECT_TRUE(IsDeadlineExceeded(inner.ctx().Err()));
}

// Disarm racing the expiry on an executor thread: either the deadline
// cancelled the child before Disarm returned, or it never does.
TEST(ContextDeadlineTest, DisarmAndExpiryExcludeEachOther) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  int expired = 0;
  for (int round = 0; round < 300; ++round) {
    ContextDeadline d(io.get_executor(), Context::Background(),
                      std::chrono::microseconds(round * 7));
    std::atomic<int> fired{0};
    auto reg = d.ctx().OnCancel([&] { fired++; });
    for (int i = 0; i < round % 50; ++i) std::this_thread::yield();
    d.Disarm();
    const bool was_expired = d.Expired();
    const int fired_then = fired.load();
    // Let the executor finish whatever it had queued for this round.
    std::promise<void> flushed;
    boost::asio::post(io, [&] { flushed.set_value(); });
    ASSERT_EQ(flushed.get_future().wait_for(kPatience), std::future_status::ready);
    ASSERT_EQ(fired_then, was_expired ? 1 : 0) << "round " << round;
    ASSERT_EQ(fired.load(), fired_then) << "cancelled after Disarm returned, round " << round;
    ASSERT_EQ(d.Expired(), was_expired);
    expired += was_expired;
  }
  work.reset();
  runner.join();
  EXPECT_GT(expired, 0);  // round 0 is due at once
}

}  // namespace
}  // namespace platform
