#include "platform/core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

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
  Context ctx = Context::Background().WithDeadline(Context::Clock::now() - 1ms);
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  EXPECT_TRUE(IsDeadlineExceeded(ctx.Err()));
  EXPECT_FALSE(IsCanceled(ctx.Err()));
}

TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = Context::Background().WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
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

  auto [other, cancel_other] = parent.WithCancel();
  cancel_parent();
  EXPECT_TRUE(other.Done());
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
  EXPECT_EQ(Context::Background().OnCancel([&] { fired++; }), nullptr);
  EXPECT_EQ(fired, 1);
}

TEST(ContextTest, ConcurrentCancelFiresCallbackOnce) {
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
  EXPECT_EQ(ctx.Metadata(), (MD{{"token", "t1"}, {"app", "a2"}}));
}

}  // namespace
}  // namespace platform
