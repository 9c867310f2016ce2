#include "platform/resilience/breaker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/alloc.h"

namespace platform::resilience {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Both clocks move together, only when told to.
class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Monotonic() const override {
    return std::chrono::steady_clock::time_point(nanoseconds(base_ + offset_.load()));
  }
  std::chrono::system_clock::time_point Wall() const override {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            nanoseconds(wall_base_ + offset_.load())));
  }
  void Advance(nanoseconds d) { offset_ += d.count(); }
  void SetWallBase(std::chrono::system_clock::time_point t) {
    wall_base_ =
        std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count() - offset_.load();
  }

 private:
  // 1000 s: a whole number of buckets, so the first bucket starts at offset 0.
  const int64_t base_ = int64_t{1000} * 1000 * 1000 * 1000;
  int64_t wall_base_ = 0;
  std::atomic<int64_t> offset_{0};
};

// Always the same draw: 0 refuses whenever refusing is possible, a value
// close to 1 allows unless the probability is above it.
class FixedRandom final : public Random {
 public:
  explicit FixedRandom(double v) : v_(v) {}
  double Uniform() override {
    ++draws;
    return v_;
  }
  std::atomic<int> draws{0};

 private:
  double v_;
};

// A seeded generator, guarded so the draws stay one reproducible sequence.
class SeededRandom final : public Random {
 public:
  explicit SeededRandom(uint32_t seed) : gen_(seed) {}
  double Uniform() override {
    std::lock_guard lock(mu_);
    return std::uniform_real_distribution<double>(0.0, 1.0)(gen_);
  }

 private:
  std::mutex mu_;
  std::mt19937 gen_;
};

BreakerOptions With(FakeClock& clock, Random& random) {
  BreakerOptions o;
  o.clock = &clock;
  o.random = &random;
  return o;
}

void Mark(Breaker& b, int accepted, int failed) {
  for (int i = 0; i < accepted; ++i) b.MarkSuccess();
  for (int i = 0; i < failed; ++i) b.MarkFailure("boom");
}

TEST(BreakerTest, RefusalProbabilityFollowsTheRuleWithKTwo) {
  struct Row {
    int accepted, failed;
    double want;
  };
  const Row rows[] = {
      {0, 0, 0.0},           // empty window
      {10, 0, 0.0},          // all accepted
      {5, 5, 0.0},           // failures equal accepted: still nothing refused
      {4, 6, 2.0 / 11},      // (10 - 8) / 11
      {1, 3, 2.0 / 5},       // (4 - 2) / 5
      {0, 1, 1.0 / 2},       // one failure alone
      {0, 10, 10.0 / 11},    // all failed
      {0, 999, 0.999},       // never reaches 1
      {100, 101, 1.0 / 202}  // just past even
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.accepted << " accepted, " << r.failed << " failed");
    FakeClock clock;
    FixedRandom never(0.9999999);
    Breaker b("rule", With(clock, never));
    Mark(b, r.accepted, r.failed);
    EXPECT_NEAR(b.RefusalProbability(), r.want, 1e-12);
    EXPECT_EQ(b.Counts().total, r.accepted + r.failed);
    EXPECT_EQ(b.Counts().accepted, r.accepted);

    // A draw just below the probability refuses, one at it allows.
    if (r.want > 0) {
      FakeClock c2;
      FixedRandom below(r.want - 1e-9);
      Breaker refusing("rule", With(c2, below));
      Mark(refusing, r.accepted, r.failed);
      EXPECT_FALSE(refusing.Allow());
      FixedRandom at(r.want);
      Breaker allowing("rule", With(c2, at));
      Mark(allowing, r.accepted, r.failed);
      EXPECT_TRUE(allowing.Allow());
    } else {
      // Nothing to refuse: no random number is taken at all.
      FixedRandom zero(0.0);
      Breaker b2("rule", With(clock, zero));
      Mark(b2, r.accepted, r.failed);
      EXPECT_TRUE(b2.Allow());
      EXPECT_EQ(zero.draws.load(), 0);
    }
  }
}

TEST(BreakerTest, RefusedAndUnmarkedCallsAreNotCounted) {
  FakeClock clock;
  FixedRandom always(0.0);
  Breaker b("refused", With(clock, always));
  Mark(b, 1, 3);
  const double p = b.RefusalProbability();
  ASSERT_GT(p, 0.0);
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(b.Allow());
  // A thousand refusals leave the window and its probability as they were:
  // counted as failures they would push it toward 1, as calls toward 0.
  EXPECT_EQ(b.Counts().total, 4);
  EXPECT_EQ(b.Counts().accepted, 1);
  EXPECT_DOUBLE_EQ(b.RefusalProbability(), p);

  // An allowed call has no outcome until it is marked.
  FakeClock c2;
  Breaker healthy("allowed", With(c2, always));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(healthy.Allow());
  EXPECT_EQ(healthy.Counts().total, 0);
}

TEST(BreakerTest, BucketsLeaveTheWindowAtTheirEdges) {
  // The window is 40 buckets of 250 ms. An outcome lives from its bucket's
  // start for exactly 10 s: at 9.999999999 s after that start it is counted,
  // at 10 s it is gone.
  struct Row {
    const char* name;
    nanoseconds mark_at;  // offset of the outcome from the first bucket's start
    nanoseconds look_at;  // offset of the look
    int64_t want_total;
  };
  const nanoseconds ns(1);
  const Row rows[] = {
      {"same bucket", milliseconds(0), milliseconds(249), 1},
      {"last moment of the window", milliseconds(0), seconds(10) - ns, 1},
      {"window edge", milliseconds(0), seconds(10), 0},
      {"late in its bucket, last moment", milliseconds(249), seconds(10) - ns, 1},
      {"late in its bucket, edge", milliseconds(249), seconds(10), 0},
      {"second bucket, first bucket's edge", milliseconds(250), seconds(10), 1},
      {"second bucket, its own edge", milliseconds(250), milliseconds(10250), 0},
      {"far later", milliseconds(0), seconds(3600), 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FakeClock clock;
    FixedRandom rnd(0.5);
    Breaker b("edges", With(clock, rnd));
    clock.Advance(r.mark_at);
    b.MarkFailure("x");
    clock.Advance(r.look_at - r.mark_at);
    EXPECT_EQ(b.Counts().total, r.want_total);
  }
}

TEST(BreakerTest, OldBucketsExpireOneByOneAndReusedSlotsStartEmpty) {
  FakeClock clock;
  FixedRandom rnd(0.5);
  Breaker b("slide", With(clock, rnd));
  // Two failures in bucket 0, one success in bucket 20, one failure in 39.
  Mark(b, 0, 2);
  clock.Advance(seconds(5));
  Mark(b, 1, 0);
  clock.Advance(milliseconds(4750));
  Mark(b, 0, 1);
  EXPECT_EQ(b.Counts().total, 4);
  EXPECT_EQ(b.Counts().accepted, 1);
  // Bucket 40 reuses the slot of bucket 0: the two old failures are gone and
  // a new outcome starts from zero there.
  clock.Advance(milliseconds(250));
  EXPECT_EQ(b.Counts().total, 2);
  Mark(b, 1, 0);
  EXPECT_EQ(b.Counts().total, 3);
  EXPECT_EQ(b.Counts().accepted, 2);
  // Bucket 60: bucket 20 is gone.
  clock.Advance(seconds(5));
  EXPECT_EQ(b.Counts().total, 2);
  EXPECT_EQ(b.Counts().accepted, 1);
  // A jump over several whole windows clears everything.
  clock.Advance(seconds(95));
  EXPECT_EQ(b.Counts().total, 0);
  EXPECT_EQ(b.RefusalProbability(), 0.0);
}

// Calls at a steady rate against a server that fails every call, then
// recovers. The refused share climbs toward 1, a few calls per second still
// reach the server, and after recovery the breaker closes within the window.
TEST(BreakerTest, ConvergesUnderTotalFailureAndRecovers) {
  struct Row {
    int calls_per_second;
    double min_refused_share;  // over the last 10 s of the failure phase
  };
  const Row rows[] = {{100, 0.9}, {1000, 0.97}, {5000, 0.98}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.calls_per_second << " calls/s");
    FakeClock clock;
    SeededRandom rnd(12345);
    Breaker b("converge", With(clock, rnd));
    const nanoseconds step = nanoseconds(seconds(1)) / r.calls_per_second;

    // 20 s of failures, counted per second.
    std::vector<int> refused(20, 0), probes(20, 0);
    for (int s = 0; s < 20; ++s) {
      for (int i = 0; i < r.calls_per_second; ++i) {
        if (b.Allow()) {
          ++probes[s];
          b.MarkFailure("code = Unavailable");
        } else {
          ++refused[s];
        }
        clock.Advance(step);
      }
    }
    int refused_late = 0;
    for (int s = 10; s < 20; ++s) refused_late += refused[s];
    EXPECT_GE(static_cast<double>(refused_late) / (10.0 * r.calls_per_second), r.min_refused_share);
    // Rising: the first second refuses less than the late seconds do.
    EXPECT_LT(refused[0], refused[19]);
    // Never fully shut: calls still probe in every two-second span.
    for (int s = 0; s < 20; s += 2) {
      EXPECT_GT(probes[s] + probes[s + 1], 0) << "no probe in seconds " << s << ".." << s + 1;
    }

    // The server recovers. Within one window nothing is refused any more.
    bool closed = false;
    for (int i = 0; i < 10 * r.calls_per_second && !closed; ++i) {
      if (b.Allow()) b.MarkSuccess();
      clock.Advance(step);
      closed = b.RefusalProbability() == 0.0;
    }
    EXPECT_TRUE(closed) << "still refusing a window after recovery";
    EXPECT_EQ(b.RefusalProbability(), 0.0);
    // And it stays closed: a further second of calls is all allowed.
    for (int i = 0; i < r.calls_per_second; ++i) {
      ASSERT_TRUE(b.Allow());
      b.MarkSuccess();
      clock.Advance(step);
    }
  }
}

TEST(BreakerTest, ConcurrentCallsAddUp) {
  FakeClock clock;
  Breaker b("concurrent", With(clock, Random::System()));
  constexpr int kThreads = 8;
  constexpr int kCalls = 20000;
  std::atomic<int64_t> allowed{0}, refused{0}, successes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        if (!b.Allow()) {
          ++refused;
          continue;
        }
        ++allowed;
        // Two failures in three: the breaker refuses part of the calls.
        if ((i + t) % 3 == 0) {
          b.MarkSuccess();
          ++successes;
        } else {
          b.MarkFailure("thread failure");
        }
        // Moves time within one window: buckets rotate under contention, and
        // nothing leaves the window.
        if (i % 1000 == 0) clock.Advance(milliseconds(1));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(allowed + refused, int64_t{kThreads} * kCalls);
  EXPECT_GT(refused.load(), 0);
  const WindowCounts c = b.Counts();
  EXPECT_EQ(c.total, allowed.load());
  EXPECT_EQ(c.accepted, successes.load());
  EXPECT_EQ(b.LastFailures().size(), 5u);
}

class BreakerReportTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) saved_tz_ = tz;
    had_tz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string saved_tz_;
};

TEST_F(BreakerReportTest, KeepsTheLastFiveFailuresNewestFirst) {
  FakeClock clock;
  FixedRandom rnd(0.5);
  // 2024-03-04 09:05:07 UTC.
  clock.SetWallBase(std::chrono::system_clock::time_point(seconds(1709543107)));
  Breaker b("direct:/127.0.0.1:8080/action.Action/Ping", With(clock, rnd));
  EXPECT_TRUE(b.LastFailures().empty());
  EXPECT_EQ(b.AlertMessage("action-api", 4242),
            "proc(action-api/4242), callee: direct:/127.0.0.1:8080/action.Action/Ping, breaker "
            "is open and requests dropped\nlast errors:\n");

  // Seven failures a little over an hour apart in places; successes are not kept.
  const char* reasons[] = {"e1", "e2", "e3", "e4", "e5", "e6", "rpc error: code = Unavailable"};
  for (const char* reason : reasons) {
    b.MarkFailure(reason);
    b.MarkSuccess();
    clock.Advance(seconds(3661));
  }
  const std::vector<std::string> want = {"15:11:13 rpc error: code = Unavailable", "14:10:12 e6",
                                         "13:09:11 e5", "12:08:10 e4", "11:07:09 e3"};
  EXPECT_EQ(b.LastFailures(), want);
  EXPECT_EQ(b.AlertMessage("action-api", 4242),
            "proc(action-api/4242), callee: direct:/127.0.0.1:8080/action.Action/Ping, breaker "
            "is open and requests dropped\nlast errors:\n15:11:13 rpc error: code = "
            "Unavailable\n14:10:12 e6\n13:09:11 e5\n12:08:10 e4\n11:07:09 e3");
}

// The call path takes no memory: not when healthy, not when refusing, not
// when a failure replaces a kept one of no greater length.
TEST(BreakerTest, CallPathDoesNotAllocate) {
  if (!process::AllocCountingActive()) GTEST_SKIP() << "allocation counting is off";
  FakeClock clock;
  SeededRandom rnd(7);
  Breaker b("alloc", With(clock, rnd));
  const std::string reason = "rpc error: code = Unavailable desc = connection refused";
  for (int i = 0; i < Breaker::kKeptFailures; ++i) b.MarkFailure(reason);  // slots grown
  const uint64_t before = process::ReadAllocTotals().allocations;
  int refused = 0;
  for (int i = 0; i < 10000; ++i) {
    if (!b.Allow()) {
      ++refused;
    } else if (i % 3 == 0) {
      b.MarkSuccess();
    } else {
      b.MarkFailure(reason);
    }
    clock.Advance(milliseconds(3));  // crosses bucket and window edges
  }
  EXPECT_EQ(process::ReadAllocTotals().allocations, before);
  EXPECT_GT(refused, 0);
}

TEST(BreakerTest, OpenErrorIsAPlainError) {
  const Error& e = BreakerOpenError();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "circuit breaker is open");
  EXPECT_EQ(e.Status(), nullptr);
  EXPECT_EQ(e.FindStatus().second, nullptr);
}

}  // namespace
}  // namespace platform::resilience
