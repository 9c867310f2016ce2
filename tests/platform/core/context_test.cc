/*
 * Checks the context type that carries deadlines, cancellation, causes, log fields, spans, values
 * and metadata from parent to child. Contexts are derived from the background one, then a cancel
 * or a registration is made, and the results are read back from parent, child and grandchild to
 * see how far each effect travels. Callbacks count their runs through locals captured by
 * reference, so the handle returned by `OnCancel` has to stay alive for as long as the callback is
 * expected to fire. The threaded cases join their threads before the counters go out of scope.
 */
#include "platform/core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

// One `base` serves every deadline, so the results can be compared exactly. The limit is the
// minimum along the chain: 10s, then min(10s, 20s) = 10s, then min(10s, 5s) = 5s.
TEST(ContextTest, TightestDeadlineWins) {
  auto base = Context::Clock::now();
  Context a = Context::Background().WithDeadline(base + 10s);
  Context b = a.WithDeadline(base + 20s);  // looser: ignored
  Context c = b.WithDeadline(base + 5s);   // tighter: taken
  EXPECT_EQ(*a.Deadline(), base + 10s);
  EXPECT_EQ(*b.Deadline(), base + 10s);
  EXPECT_EQ(*c.Deadline(), base + 5s);
  EXPECT_FALSE(Context::Background().Deadline().has_value());
}

TEST(ContextTest, PastDeadlineIsDoneWithDeadlineError) {
  // The deadline is already behind the clock, so the context is done at once, with no cancel call
  // and no waiting.
  Context ctx = Context::Background().WithDeadline(Context::Clock::now() - 1ms);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  EXPECT_TRUE(IsDeadlineExceeded(ctx.Err()));
  EXPECT_FALSE(IsCanceled(ctx.Err()));
}

TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = Context::Background().WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  // This node has no cancel function of its own; registering on it shows that a cancel passes down
  // through nodes that only add data.
  Context grandchild = child.WithSpan(SpanContext{});
  std::atomic<int> fired{0};
  auto reg = grandchild.OnCancel([&] { fired++; });

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(grandchild.Err().Text(), "context canceled");

  cancel_child();  // a second cancel runs nothing again
  EXPECT_EQ(fired.load(), 1);

  // The parent is still live after its first child was cancelled, so this new child starts
  // uncancelled and ends only through `cancel_parent`.
  auto [other, cancel_other] = parent.WithCancel();
  cancel_parent();
  EXPECT_TRUE(other.Done());
}

TEST(ContextTest, FirstWaitHookRunsOnceAtTheFirstRegistration) {
  struct Row {
    std::string name;
    // What the waiting code does with the watched context; returns what
    // must stay alive until the end of the row.
    std::function<std::shared_ptr<void>(const Context&)> act;
    // Hook runs expected right after `act`, before the loop body makes a registration of its own.
    int want_runs;
  };
  const std::vector<Row> rows = {
      {"OnCancel on it", [](const Context& c) { return c.OnCancel([] {}); }, 1},
      {"OnCancel through a span and a deadline child",
       [](const Context& c) {
         // The registration is made two levels below the watched context and still has to reach
         // its hook. One hour is far enough off that the deadline plays no part.
         return c.WithSpan(SpanContext{}).WithTimeout(1h).OnCancel([] {});
       },
       1},
      {"a cancellable child", [](const Context& c) {
         // No `OnCancel` appears here: deriving a cancellable child counts as a wait on the parent
         // by itself.
         auto [child, cancel] = c.WithCancel();
         return std::make_shared<Context>(child);
       },
       1},
      {"two registrations", [](const Context& c) {
         // Both handles travel in one shared pair, since the row can return only a single pointer
         // to keep alive.
         auto pair = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<void>>>();
         pair->first = c.OnCancel([] {});
         pair->second = c.OnCancel([] {});
         return pair;
       },
       1},
      {"derived without a registration", [](const Context& c) {
         // Adding a deadline and a span does not wait on the parent, so the hook stays unused.
         return std::make_shared<Context>(c.WithTimeout(1h).WithSpan(SpanContext{}));
       },
       0},
      {"a child with its own cancellation", [](const Context& c) {
         // This child does not follow the parent's cancellation, so even a registration on it
         // leaves the parent's hook alone.
         auto [child, cancel] = c.WithDeadlineOwnCancel(Context::Clock::now() + 1h);
         auto reg = child.OnCancel([] {});
         return reg;
       },
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int runs = 0;
    std::thread::id ran_on;
    auto [ctx, cancel] = Context::Background().WithCancelOnFirstWait([&] {
      ++runs;
      ran_on = std::this_thread::get_id();
    });
    std::shared_ptr<void> keep = row.act(ctx);
    EXPECT_EQ(runs, row.want_runs);
    // The hook runs synchronously on the registering thread. `ran_on` holds a real id only if the
    // hook ran, hence the condition.
    if (runs > 0) EXPECT_EQ(ran_on, std::this_thread::get_id());
    // Still a plain cancellable context.
    bool fired = false;
    auto reg = ctx.OnCancel([&] { fired = true; });
    cancel();
    EXPECT_TRUE(fired);
    // The registration just above is the first one for rows that expected 0, which raises them to
    // 1; rows already at 1 must stay there.
    EXPECT_EQ(runs, row.want_runs == 0 ? 1 : row.want_runs);
  }

  // Registering on a cancelled context runs the callback, not the hook.
  int runs = 0;
  auto [ctx, cancel] = Context::Background().WithCancelOnFirstWait([&] { ++runs; });
  cancel();
  bool fired = false;
  // The callback has already run inside the call, so there is nothing left to unregister and the
  // handle is null.
  EXPECT_EQ(ctx.OnCancel([&] { fired = true; }), nullptr);
  EXPECT_TRUE(fired);
  EXPECT_EQ(runs, 0);
}

TEST(ContextTest, OnCancelRunsAtOnceWhenAlreadyCancelledAndNotAfterUnregister) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  int fired = 0;
  auto reg = ctx.OnCancel([&] { fired++; });
  reg.reset();  // unregistered before the cancel
  cancel();
  EXPECT_EQ(fired, 0);
  auto late = ctx.OnCancel([&] { fired++; });
  EXPECT_EQ(fired, 1);
  // The background context is never cancelled, so the callback is neither run nor kept: the handle
  // is null and `fired` stays at 1.
  EXPECT_EQ(Context::Background().OnCancel([&] { fired++; }), nullptr);
  EXPECT_EQ(fired, 1);
}

TEST(ContextTest, ConcurrentCancelFiresCallbackOnce) {
  // Repeated because a single round may not make the two cancels overlap. The count is read only
  // after both joins.
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = Context::Background().WithCancel();
    std::atomic<int> fired{0};
    auto reg = ctx.OnCancel([&] { fired++; });
    std::thread t1(cancel), t2(cancel);
    t1.join();
    t2.join();
    ASSERT_EQ(fired.load(), 1);
  }
}

TEST(ContextTest, SpanValuesAndMetadataFollowTheChain) {
  static const ContextKey kUser{"user"};
  static const ContextKey kOther{"other"};
  SpanContext span;
  // The last trace byte and the first span byte are set, so the hex text shows byte order: `ab`
  // ends the 32 digits and `01` starts the 16.
  span.trace_id[15] = 0xab;
  span.span_id[0] = 0x01;
  Context ctx = Context::Background()
                    .WithSpan(span)
                    .WithValue(&kUser, std::make_shared<const std::string>("alice"))
                    .WithMetadata("app", "a1")
                    .WithMetadata("token", "t1")
                    .WithMetadata("app", "a2");
  EXPECT_EQ(ctx.Span().TraceIdHex(), "000000000000000000000000000000ab");
  EXPECT_EQ(ctx.Span().SpanIdHex(), "0100000000000000");
  EXPECT_TRUE(ctx.Span().IsValid());
  EXPECT_FALSE(Context::Background().Span().IsValid());
  ASSERT_NE(ctx.Value<std::string>(&kUser), nullptr);
  EXPECT_EQ(*ctx.Value<std::string>(&kUser), "alice");
  EXPECT_EQ(ctx.Value<std::string>(&kOther), nullptr);
  using MD = std::vector<std::pair<std::string, std::string>>;
  // A repeated metadata key drops the earlier entry and goes to the end, so `app` now follows
  // `token`. Repeated log fields behave differently and keep their place.
  EXPECT_EQ(ctx.Metadata(), (MD{{"token", "t1"}, {"app", "a2"}}));
}

TEST(ContextTest, CancelCauseIsTheErrorOfTheChildAndItsDescendants) {
  struct Case {
    std::string name;
    Error cause;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"given cause", Error::New("client went away"), "client went away"},
      {"deadline cause", DeadlineExceededError(), kDeadlineExceeded},
      {"empty cause means canceled", Error(), kContextCanceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = Context::Background().WithCancelCause();
    auto [child, cancel_child] = ctx.WithCancel();
    Context grandchild = child.WithFields({{"k", std::string("v")}});
    EXPECT_FALSE(ctx.Err());
    cancel(c.cause);
    cancel(Error::New("second cause"));  // the first one stays
    EXPECT_EQ(ctx.Err().Text(), c.want);
    EXPECT_EQ(child.Err().Text(), c.want);
    EXPECT_EQ(grandchild.Err().Text(), c.want);
    // The cause alone decides this: no deadline was set on these contexts, yet a deadline error
    // given as cause is recognised as one.
    EXPECT_EQ(IsDeadlineExceeded(grandchild.Err()), c.want == kDeadlineExceeded);
  }
  // A cancelled context reports its cause even once its deadline has passed too.
  auto [ctx, cancel] = Context::Background().WithDeadline(Context::Clock::now() + 1h).WithCancel();
  cancel();
  EXPECT_TRUE(IsCanceled(ctx.Err()));
}

// WithDeadlineOwnCancel: the tighter deadline and the cancellation of the one
// node reach its descendants; the parent's cancellation does not reach it,
// and its own does not reach the parent.
TEST(ContextTest, OwnCancelChildTakesTheDeadlineButNotTheParentsCancellation) {
  const auto now = Context::Clock::now();
  auto [parent, cancel_parent] =
      Context::Background().WithDeadline(now + 10s).WithFields({{"k", std::string("v")}})
          .WithCancelCause();
  struct Case {
    std::string name;
    Context::Clock::time_point deadline, want;
  };
  for (const Case& c : std::vector<Case>{{"tighter", now + 5s, now + 5s},
                                         {"looser", now + 20s, now + 10s}}) {
    SCOPED_TRACE(c.name);
    auto [child, cancel] = parent.WithDeadlineOwnCancel(c.deadline);
    // The child still takes the parent's 10s limit into account: 5s is tighter and wins, while 20s
    // is cut back to 10s.
    EXPECT_EQ(*child.Deadline(), c.want);
    EXPECT_EQ(child.Fields().size(), 1u);
  }

  auto [child, cancel] = parent.WithDeadlineOwnCancel(now + 1h);
  Context grandchild = child.WithSpan(SpanContext{});
  int fired = 0;
  auto reg = grandchild.OnCancel([&] { fired++; });
  // The parent now has an error, but the child and the callback below it must show no effect until
  // the child's own `cancel` is called.
  cancel_parent(Error::New("parent gone"));
  EXPECT_EQ(parent.Err().Text(), "parent gone");
  EXPECT_FALSE(child.Err());
  EXPECT_EQ(fired, 0);
  cancel(DeadlineExceededError());
  cancel(Error::New("second cause"));  // the first one stays
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(IsDeadlineExceeded(grandchild.Err()));

  auto [other, cancel_other] = Context::Background().WithDeadlineOwnCancel(now + 1h);
  cancel_other(Error());
  EXPECT_TRUE(IsCanceled(other.Err()));
  Context::Canceller empty;
  empty(Error());  // does nothing
  // A past deadline reports itself without any cancellation.
  auto [late, cancel_late] = Context::Background().WithDeadlineOwnCancel(now - 1ms);
  EXPECT_TRUE(IsDeadlineExceeded(late.Err()));
}

// Destroying a registration while its callback runs on another thread waits
// for the callback, so what it uses can be freed right after.
TEST(ContextTest, UnregisterWaitsForARunningCallback) {
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = Context::Background().WithCancel();
    // The flags force the overlap: `started` proves the callback is running before the handle is
    // dropped, and `destroying` holds the callback until this thread is about to drop it.
    std::atomic<bool> started{false}, destroying{false}, finished{false};
    auto reg = ctx.OnCancel([&] {
      started = true;
      while (!destroying) std::this_thread::yield();
      // Keeps the callback busy a little longer, so that a `reset` that did not wait would likely
      // return before `finished` is set.
      for (int i = 0; i < 1000; ++i) std::this_thread::yield();
      finished = true;
    });
    std::thread canceller(cancel);
    while (!started) std::this_thread::yield();
    destroying = true;
    reg.reset();
    // Read before the join; afterwards the callback would be finished in any case and the check
    // would prove nothing.
    bool finished_before_unregister_returned = finished;
    canceller.join();
    ASSERT_TRUE(finished_before_unregister_returned) << "round " << round;
  }
}

// From inside its own callback (same thread) destroying the registration
// does not wait for itself; a pending callback unregistered by an earlier
// one on the same cancel does not run.
TEST(ContextTest, UnregisterFromCallbacksDuringCancel) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Declared ahead of the callbacks, which capture them by reference. The expected counts rely on
  // callbacks running in registration order, so that the first can drop the second while it is
  // pending.
  std::shared_ptr<void> first, second;
  int first_runs = 0, second_runs = 0;
  first = ctx.OnCancel([&] {
    ++first_runs;
    first.reset();
    second.reset();
  });
  second = ctx.OnCancel([&] { ++second_runs; });
  cancel();
  EXPECT_EQ(first_runs, 1);
  EXPECT_EQ(second_runs, 0);
}

TEST(ContextTest, FieldsAccumulateAlongTheChain) {
  using namespace std::chrono_literals;
  EXPECT_TRUE(Context::Background().Fields().empty());
  Context a = Context::Background().WithFields({{"user", std::string("alice")}, {"n", int64_t{1}}});
  auto [b, cancel] = a.WithSpan(SpanContext{}).WithCancel();
  Context c = b.WithTimeout(1h).WithFields({{"ratio", 0.5},
                                            {"n", int64_t{2}},  // replaces, keeps its place
                                            {"ok", true},
                                            {"took", std::chrono::nanoseconds(1500)},
                                            {"err", Error::New("boom")}});
  ASSERT_EQ(a.Fields().size(), 2u);
  // The derived context `c` set `n` to 2, but `a` must still hold 1: adding fields never alters
  // the list an ancestor sees.
  EXPECT_EQ(std::get<int64_t>(a.Fields()[1].value), 1) << "the parent changed";
  EXPECT_EQ(b.Fields().size(), 2u);

  std::vector<std::string> keys;
  for (const LogField& f : c.Fields()) keys.push_back(f.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"user", "n", "ratio", "ok", "took", "err"}));
  EXPECT_EQ(std::get<std::string>(c.Fields()[0].value), "alice");
  EXPECT_EQ(std::get<int64_t>(c.Fields()[1].value), 2);
  EXPECT_EQ(std::get<double>(c.Fields()[2].value), 0.5);
  EXPECT_TRUE(std::get<bool>(c.Fields()[3].value));
  EXPECT_EQ(std::get<std::chrono::nanoseconds>(c.Fields()[4].value).count(), 1500);
  EXPECT_EQ(std::get<Error>(c.Fields()[5].value).Text(), "boom");
  // Deriving without fields shares the parent's list rather than copying it.
  EXPECT_EQ(&c.WithMetadata("app", "x").Fields(), &c.Fields());
}

}  // namespace
}  // namespace platform
