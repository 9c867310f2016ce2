#include "platform/process/cpu.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace platform::process {
namespace {

// Keeps test allocations from being optimised away.
void* volatile g_sink = nullptr;

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(CpuTest, SmoothCpu) {
  struct Row {
    int64_t previous, sample, want;
  };
  const std::vector<Row> rows = {
      {0, 0, 0},       {0, 1000, 50},      {50, 1000, 97},  // 47.5 + 50 = 97.5
      {100, 100, 100},                                      // a steady load keeps its figure
      {900, 900, 900}, {999, 0, 949},                       // 949.05
      {1, 0, 0},                                            // 0.95 rounds toward zero
      {19, 20, 19},                                         // 18.05 + 1 = 19.05
      {20, 0, 19},     {1000, 1000, 1000}, {400, 500, 405},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.previous) + " <- " + std::to_string(row.sample));
    EXPECT_EQ(SmoothCpu(row.previous, row.sample), row.want);
  }
}

// The average of a steady full load climbs step by step, truncating each step.
TEST(CpuTest, SmoothCpuSequence) {
  const std::vector<int64_t> want = {50, 97, 142, 184, 224, 262, 298, 333};
  int64_t avg = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    avg = SmoothCpu(avg, 1000);
    EXPECT_EQ(avg, want[i]) << "step " << i;
  }
}

TEST(CpuTest, CpuSample) {
  struct Row {
    std::string name;
    nanoseconds cpu, wall;
    double cpus;
    int64_t want;
  };
  const std::vector<Row> rows = {
      {"idle", nanoseconds(0), milliseconds(250), 2, 0},
      {"one of two busy", milliseconds(250), milliseconds(250), 2, 500},
      {"all of two busy", milliseconds(500), milliseconds(250), 2, 1000},
      {"a tenth of one", milliseconds(25), milliseconds(250), 1, 100},
      {"fractional quota", milliseconds(250), milliseconds(250), 1.5, 666},
      {"over the quota stops at all", milliseconds(1000), milliseconds(250), 1, 1000},
      {"rounds toward zero", nanoseconds(999'999), milliseconds(1), 1, 999},
      {"no wall time", milliseconds(1), nanoseconds(0), 1, 0},
      {"clock went backwards", milliseconds(-1), milliseconds(250), 1, 0},
      {"no processors", milliseconds(1), milliseconds(250), 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CpuSample(row.cpu, row.wall, row.cpus), row.want);
  }
}

TEST(CpuTest, TotalAllocTrackerCountsExactlyAndAddsRisesOfTheRest) {
  // One observation: the heap in use, and the counted allocated and freed bytes.
  struct Obs {
    uint64_t heap, allocated, freed;
  };
  struct Row {
    std::string name;
    std::vector<Obs> observed;
    std::vector<uint64_t> totals;
  };
  const std::vector<Row> rows = {
      {"all counted", {{100, 100, 0}, {100, 300, 200}}, {100, 300}},
      {"uncounted part counts whole at first look", {{150, 100, 0}}, {150}},
      {"uncounted rises add up", {{150, 100, 0}, {250, 100, 0}, {400, 100, 0}}, {150, 250, 400}},
      {"uncounted falls add nothing",
       {{150, 100, 0}, {110, 100, 0}, {150, 100, 0}},
       {150, 150, 190}},
      // Counted frees shrink the heap, not the uncounted part.
      {"counted churn", {{150, 100, 0}, {50, 100, 100}, {1050, 1100, 100}}, {150, 150, 1150}},
      // The heap read a moment after the counters can be below the counted
      // live bytes: no uncounted part then, and no wrap-around.
      {"heap below counted live", {{90, 100, 0}, {200, 100, 0}}, {100, 200}},
      {"zero", {{0, 0, 0}, {0, 0, 0}}, {0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TotalAllocTracker tracker;
    std::vector<uint64_t> got;
    for (const Obs& o : row.observed) {
      AllocTotals counted;
      counted.allocated_bytes = o.allocated;
      counted.freed_bytes = o.freed;
      uint64_t total = tracker.Observe(o.heap, counted);
      EXPECT_GE(total, o.heap) << "total below what is in use";
      got.push_back(total);
    }
    EXPECT_EQ(got, row.totals);
  }
}

TEST(CpuTest, UsageLine) {
  constexpr uint64_t kMi = 1024 * 1024;
  struct Row {
    int64_t cpu;
    MemoryFigures mem;
    std::string want;
  };
  const std::vector<Row> rows = {
      {0, {}, "CPU: 0m, MEMORY: Alloc=0.0Mi, TotalAlloc=0.0Mi, Sys=0.0Mi, NumGC=0"},
      {152,
       {3 * kMi / 2, 10 * kMi, 12 * kMi + kMi / 4, 0},
       "CPU: 152m, MEMORY: Alloc=1.5Mi, TotalAlloc=10.0Mi, Sys=12.2Mi, NumGC=0"},
      {1000,
       {kMi * 1023 / 1000, 2048 * kMi, 1, 7},
       "CPU: 1000m, MEMORY: Alloc=1.0Mi, TotalAlloc=2048.0Mi, Sys=0.0Mi, NumGC=7"},
      {5,
       {kMi * 96 / 100, kMi * 95 / 100, kMi * 94 / 100, 0},
       "CPU: 5m, MEMORY: Alloc=1.0Mi, TotalAlloc=0.9Mi, Sys=0.9Mi, NumGC=0"},
  };
  for (const Row& row : rows) EXPECT_EQ(UsageLine(row.cpu, row.mem), row.want);
}

// Allocating and touching a large block shows in every figure; TotalAlloc
// never falls and stays above what is in use once blocks are freed.
TEST(CpuTest, MemoryFiguresFollowAllocations) {
  constexpr size_t kBlock = 64u << 20;
  constexpr size_t kSmall = 4096;
  constexpr int kSmallCount = 1000;
  TotalAllocTracker tracker;
  MemoryFigures before = ReadMemoryFigures(tracker);
  auto block = std::make_unique<char[]>(kBlock);
  std::memset(block.get(), 1, kBlock);
  MemoryFigures during = ReadMemoryFigures(tracker);
  block.reset();
  MemoryFigures after_block = ReadMemoryFigures(tracker);
  // Many small blocks, each freed at once: the heap barely moves, the total
  // grows by all of them.
  for (int i = 0; i < kSmallCount; ++i) {
    auto small = std::make_unique<char[]>(kSmall);
    g_sink = small.get();
  }
  MemoryFigures after_churn = ReadMemoryFigures(tracker);

  EXPECT_GE(during.alloc, before.alloc + kBlock);
  EXPECT_GE(during.sys, during.alloc);
  EXPECT_GE(during.total_alloc, before.total_alloc + kBlock);
  EXPECT_LT(after_block.alloc, during.alloc);
  EXPECT_GE(after_block.total_alloc, during.total_alloc);
  EXPECT_GE(after_churn.total_alloc, after_block.total_alloc + kSmall * kSmallCount);
  EXPECT_GT(after_churn.total_alloc, after_churn.alloc + kBlock);
#if !defined(__SANITIZE_ADDRESS__)
  // (The address sanitizer keeps freed blocks in quarantine: its heap does
  // not give the large block back.)
  EXPECT_GT(after_churn.total_alloc, after_churn.sys);
#endif
  EXPECT_EQ(during.num_gc, 0);
}

// Clocks and memory the test sets by hand, read by a CpuSampler.
struct FakeProcess {
  nanoseconds wall{0};
  nanoseconds cpu{0};
  MemoryFigures memory;
  int memory_reads = 0;
  std::vector<std::string> lines;

  CpuSampler Sampler(double cpus) {
    CpuSamplerSources s;
    s.wall = [this] { return wall; };
    s.cpu = [this] { return cpu; };
    s.memory = [this] {
      ++memory_reads;
      return memory;
    };
    s.cpus = cpus;
    return CpuSampler(std::move(s), [this](const std::string& line) { lines.push_back(line); });
  }
  // The time of one step passes with `busy` CPU time used.
  void Pass(nanoseconds busy, nanoseconds step = milliseconds(250)) {
    wall += step;
    cpu += busy;
  }
};

TEST(CpuSamplerTest, AverageFollowsTheReadings) {
  struct Step {
    nanoseconds busy, elapsed;
    int64_t want;
  };
  // Two processors, 250 ms steps.
  const std::vector<Step> steps = {
      {milliseconds(250), milliseconds(250), 25},   // half busy: sample 500
      {milliseconds(250), milliseconds(250), 48},   // 23.75 + 25
      {milliseconds(500), milliseconds(250), 95},   // all busy: 45.6 + 50
      {milliseconds(900), milliseconds(250), 140},  // above the quota counts as all: 90.25 + 50
      {milliseconds(0), milliseconds(250), 133},    // idle: 133
      {milliseconds(50), milliseconds(500), 128},   // a late step: sample 50 over 500 ms
      {milliseconds(10), milliseconds(0), 121},     // no time passed: sample 0
  };
  FakeProcess p;
  p.wall = std::chrono::hours(1);  // the origin does not matter
  p.cpu = std::chrono::seconds(7);
  CpuSampler sampler = p.Sampler(2);
  EXPECT_EQ(sampler.Usage(), 0);
  for (size_t i = 0; i < steps.size(); ++i) {
    p.Pass(steps[i].busy, steps[i].elapsed);
    EXPECT_EQ(sampler.Step(), steps[i].want) << "step " << i;
    EXPECT_EQ(sampler.Usage(), steps[i].want);
  }
  EXPECT_TRUE(p.lines.empty());
  EXPECT_EQ(p.memory_reads, 0);
}

// A steady load settles where it truncates: 0.95 x + 0.05 x 600 stops rising
// at 581 (0.95 x 581 + 30 = 581.95).
TEST(CpuSamplerTest, SteadyLoadSettles) {
  FakeProcess p;
  CpuSampler sampler = p.Sampler(1);
  for (int i = 0; i < 400; ++i) {
    p.Pass(milliseconds(150));
    sampler.Step();
  }
  EXPECT_EQ(sampler.Usage(), 581);
}

TEST(CpuSamplerTest, UsageLineEveryMinuteOfSteps) {
  constexpr uint64_t kMi = 1024 * 1024;
  FakeProcess p;
  p.memory = {3 * kMi / 2, 10 * kMi, 12 * kMi, 0};
  CpuSampler sampler = p.Sampler(4);
  ASSERT_EQ(CpuSampler::kStepsPerUsageLine * CpuSampler::kSampleEvery, std::chrono::seconds(60));
  for (int i = 1; i < CpuSampler::kStepsPerUsageLine; ++i) {
    p.Pass(milliseconds(1000));  // all four busy
    sampler.Step();
  }
  EXPECT_TRUE(p.lines.empty()) << p.lines.front();
  EXPECT_EQ(p.memory_reads, 0);

  p.Pass(milliseconds(1000));
  int64_t avg = sampler.Step();
  // A steady full load climbs to 981, where rounding toward zero holds it
  // (0.95 x 981 + 50 = 981.95).
  EXPECT_EQ(avg, 981);
  ASSERT_EQ(p.lines.size(), 1u);
  EXPECT_EQ(p.lines[0], "CPU: 981m, MEMORY: Alloc=1.5Mi, TotalAlloc=10.0Mi, Sys=12.0Mi, NumGC=0");

  // The next minute reports what the average and memory are then.
  p.memory.total_alloc = 20 * kMi;
  for (int i = 0; i < CpuSampler::kStepsPerUsageLine; ++i) {
    p.Pass(milliseconds(0));
    sampler.Step();
  }
  ASSERT_EQ(p.lines.size(), 2u);
  EXPECT_EQ(sampler.Usage(), 0);
  EXPECT_EQ(p.lines[1], "CPU: 0m, MEMORY: Alloc=1.5Mi, TotalAlloc=20.0Mi, Sys=12.0Mi, NumGC=0");
  EXPECT_EQ(p.memory_reads, 2);
}

// The one test on the live process: burning CPU on this thread shows in a
// step over the real clocks.
TEST(CpuSamplerTest, ProcessSourcesSeeLoad) {
  CpuSamplerSources sources = ProcessSources();
  EXPECT_GE(sources.cpus, 1);
  nanoseconds cpu_start = sources.cpu();
  CpuSampler sampler(sources, [](const std::string&) {});
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  volatile uint64_t sink = 0;
  while (sources.cpu() - cpu_start < milliseconds(50) &&
         std::chrono::steady_clock::now() < give_up) {
    for (int i = 0; i < 10000; ++i) sink = sink + 1;
  }
  int64_t usage = sampler.Step();
  EXPECT_GT(usage, 0);
  EXPECT_LE(usage, 50);  // one step from zero moves at most a twentieth of the way
}

}  // namespace
}  // namespace platform::process
