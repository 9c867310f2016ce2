#include "platform/process/cpu.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace platform::process {
namespace {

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

TEST(CpuTest, AllocCounterAddsRises) {
  struct Row {
    std::string name;
    std::vector<uint64_t> observed;
    std::vector<uint64_t> totals;
  };
  const std::vector<Row> rows = {
      {"first look counts whole", {100}, {100}},
      {"rises add up", {100, 150, 400}, {100, 150, 400}},
      {"falls add nothing", {100, 40, 40}, {100, 100, 100}},
      {"fall then rise", {100, 40, 90}, {100, 100, 150}},
      {"zero", {0, 0}, {0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AllocCounter counter;
    std::vector<uint64_t> got;
    for (uint64_t v : row.observed) got.push_back(counter.Observe(v));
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

// Allocating and touching a large block shows in every figure.
TEST(CpuTest, MemoryFiguresFollowAllocations) {
  constexpr size_t kBlock = 64u << 20;
  AllocCounter counter;
  MemoryFigures before = ReadMemoryFigures(counter);
  auto block = std::make_unique<char[]>(kBlock);
  std::memset(block.get(), 1, kBlock);
  MemoryFigures during = ReadMemoryFigures(counter);
  block.reset();
  MemoryFigures after = ReadMemoryFigures(counter);

  EXPECT_GE(during.alloc, before.alloc + kBlock);
  EXPECT_GE(during.sys, during.alloc);
  EXPECT_GE(during.total_alloc, before.total_alloc + kBlock);
  EXPECT_LT(after.alloc, during.alloc);
  EXPECT_EQ(after.total_alloc, during.total_alloc);
  EXPECT_EQ(during.num_gc, 0);
}

// The running sampler sees this thread burn CPU.
TEST(CpuTest, SamplerSeesLoad) {
  EXPECT_EQ(CpuUsage(), 0);
  StartCpuSampler();
  StartCpuSampler();  // a second start changes nothing
  volatile uint64_t sink = 0;
  bool seen = testsupport::WaitUntil(
      [&] {
        auto until = std::chrono::steady_clock::now() + milliseconds(100);
        while (std::chrono::steady_clock::now() < until) sink = sink + 1;
        return CpuUsage() > 0;
      },
      milliseconds(30000));
  EXPECT_TRUE(seen);
  EXPECT_LE(CpuUsage(), 1000);
}

}  // namespace
}  // namespace platform::process
