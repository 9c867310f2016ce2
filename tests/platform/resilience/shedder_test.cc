#include "platform/resilience/shedder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace platform::resilience {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Monotonic() const override {
    return std::chrono::steady_clock::time_point(nanoseconds(1'000'000'000'000 + offset_.load()));
  }
  std::chrono::system_clock::time_point Wall() const override {
    return std::chrono::system_clock::time_point{};
  }
  void Advance(nanoseconds d) { offset_ += d.count(); }

 private:
  std::atomic<int64_t> offset_{0};
};

// A shedder over a CPU figure and a clock that move only when told to.
struct Rig {
  explicit Rig(bool never_drop = false)
      : shedder(ShedderOptions{.cpu_threshold = 900,
                               .cpu = [this] { return cpu.load(); },
                               .never_drop = never_drop,
                               .window = seconds(5),
                               .buckets = 50,
                               .cool_off = seconds(1),
                               .clock = &clock}) {}

  // `rounds` times: `concurrent` requests in flight together, each passing
  // after `rt`. The clock stays put, so every pass lands in one bucket.
  void Warm(int concurrent, int rounds, milliseconds rt) {
    for (int r = 0; r < rounds; ++r) {
      for (int i = 0; i < concurrent; ++i) ASSERT_TRUE(shedder.Allow());
      for (int i = 0; i < concurrent; ++i) shedder.Pass(rt);
    }
  }
  // Takes `n` places that stay in flight.
  void Hold(int n) {
    int64_t saved = cpu.exchange(0);
    for (int i = 0; i < n; ++i) ASSERT_TRUE(shedder.Allow());
    cpu = saved;
  }

  FakeClock clock;
  std::atomic<int64_t> cpu{0};
  Shedder shedder;
};

TEST(ShedderTest, DropMessageText) {
  struct Row {
    ShedFigures f;
    std::string want;
  };
  for (const Row& row : std::vector<Row>{
           {{950, 12, 3.456, true, 40, 38.126},
            "dropreq, cpu: 950, maxPass: 12, minRt: 3.46, hot: true, flying: 40, avgFlying: 38.13"},
           {{}, "dropreq, cpu: 0, maxPass: 0, minRt: 0.00, hot: false, flying: 0, avgFlying: 0.00"},
       }) {
    EXPECT_EQ(DropMessage(row.f), row.want);
  }
}

TEST(ShedderTest, CapacityFromBusiestBucketAndShortestResponse) {
  struct Row {
    const char* name;
    int concurrent, rounds;
    milliseconds rt;
    double want;  // 100 ms buckets: max pass x min rt / 100 ms, at least 1
  };
  for (const Row& row : std::vector<Row>{
           {"empty window", 0, 0, milliseconds(0), 1},
           {"fast requests carry at least one", 1, 10, milliseconds(1), 1},
           {"50 passes of 20 ms", 10, 5, milliseconds(20), 10},
           {"200 passes of 50 ms", 20, 10, milliseconds(50), 100},
       }) {
    SCOPED_TRACE(row.name);
    Rig rig;
    rig.Warm(row.concurrent, row.rounds, row.rt);
    EXPECT_DOUBLE_EQ(rig.shedder.Capacity(), row.want);
  }

  // The shortest average of any bucket counts, and the window forgets.
  Rig rig;
  rig.Warm(10, 5, milliseconds(80));  // 50 passes of 80 ms
  rig.clock.Advance(milliseconds(100));
  rig.Warm(2, 1, milliseconds(20));  // 2 passes of 20 ms in the next bucket
  EXPECT_DOUBLE_EQ(rig.shedder.Capacity(), 50 * 20 / 100.0);
  ShedFigures f = rig.shedder.Figures();
  EXPECT_EQ(f.max_pass, 50);
  EXPECT_DOUBLE_EQ(f.min_rt_ms, 20);
  rig.clock.Advance(seconds(5));
  f = rig.shedder.Figures();
  EXPECT_EQ(f.max_pass, 0);
  EXPECT_EQ(f.min_rt_ms, 0);
  EXPECT_DOUBLE_EQ(rig.shedder.Capacity(), 1);
}

TEST(ShedderTest, RefusesOnlyWhenOverloadedAndBusyNowAndOnAverage) {
  struct Row {
    const char* name;
    int64_t cpu;
    int warm_concurrent;  // one round of 10 ms: capacity 1 up to concurrency 10
    int hold;             // requests in flight when asked
    bool never_drop;
    bool want_allowed;
  };
  for (const Row& row : std::vector<Row>{
           {"cpu below threshold", 899, 10, 5, false, true},
           {"cpu at threshold, busy", 900, 10, 5, false, false},
           {"cpu above threshold, busy", 1000, 10, 2, false, false},
           {"within capacity now", 950, 10, 1, false, true},
           {"busy now, quiet on average", 950, 1, 5, false, true},
           {"mode that never drops", 950, 10, 5, true, true},
       }) {
    SCOPED_TRACE(row.name);
    Rig rig(row.never_drop);
    rig.Warm(row.warm_concurrent, 1, milliseconds(10));
    rig.Hold(row.hold);
    rig.cpu = row.cpu;
    ShedFigures f;
    EXPECT_EQ(rig.shedder.Allow(&f), row.want_allowed);
    const int64_t in_flight = rig.shedder.Figures().flying;
    EXPECT_EQ(in_flight, row.hold + (row.want_allowed ? 1 : 0));
    if (!row.want_allowed) {
      EXPECT_EQ(f.cpu, row.cpu);
      EXPECT_EQ(f.max_pass, row.warm_concurrent);
      EXPECT_DOUBLE_EQ(f.min_rt_ms, 10);
      EXPECT_FALSE(f.hot);
      EXPECT_EQ(f.flying, row.hold);
      EXPECT_GT(f.avg_flying, 1);
    }
  }
}

TEST(ShedderTest, StaysHotForOneSecondAfterTheFigureWasLastHigh) {
  Rig rig;
  rig.Warm(10, 1, milliseconds(10));
  rig.Hold(5);
  rig.cpu = 950;
  ASSERT_FALSE(rig.shedder.Allow());
  rig.clock.Advance(milliseconds(300));
  ASSERT_FALSE(rig.shedder.Allow());  // still overloaded: the figure is seen high again
  rig.cpu = 100;

  struct Step {
    milliseconds advance;
    bool want_allowed;
    bool want_hot;
  };
  for (const Step& step : std::vector<Step>{
           {milliseconds(500), false, true},
           {milliseconds(499), false, true},  // 999 ms since the figure was high
           {milliseconds(1), true, false},    // 1 s: cooled off
           {milliseconds(10), true, false},
       }) {
    rig.clock.Advance(step.advance);
    ShedFigures f;
    bool allowed = rig.shedder.Allow(&f);
    EXPECT_EQ(allowed, step.want_allowed);
    if (allowed) {
      rig.shedder.Fail();  // keep the flight as it was
      EXPECT_FALSE(rig.shedder.Figures().hot);
    } else {
      EXPECT_EQ(f.hot, step.want_hot);
      EXPECT_EQ(f.cpu, 100);
    }
  }
  // Cooled off: a high figure with few in flight lets requests through.
  rig.cpu = 950;
  for (int i = 0; i < 5; ++i) rig.shedder.Fail();
  EXPECT_TRUE(rig.shedder.Allow());
}

TEST(ShedderTest, FailuresLeaveTheWindowAlone) {
  Rig rig;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(rig.shedder.Allow());
    rig.shedder.Fail();
  }
  ShedFigures f = rig.shedder.Figures();
  EXPECT_EQ(f.max_pass, 0);
  EXPECT_EQ(f.flying, 0);
  EXPECT_GT(f.avg_flying, 0.5);  // the flight was seen
}

TEST(ShedderTest, ConcurrentRequestsLeaveNothingInFlight) {
  Rig rig;
  rig.cpu = 950;  // every call takes the locked path
  std::vector<std::thread> threads;
  std::atomic<int> allowed{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (!rig.shedder.Allow()) continue;
        allowed++;
        if (i % 3 == 0) {
          rig.shedder.Fail();
        } else {
          rig.shedder.Pass(milliseconds(1));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GT(allowed.load(), 0);
  EXPECT_EQ(rig.shedder.Figures().flying, 0);
}

}  // namespace
}  // namespace platform::resilience
