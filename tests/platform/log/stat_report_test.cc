/*
 * Checks the one-line summary that FormatStatReport builds from a window in seconds, a drop count
 * and raw durations. A table feeds it from zero to two thousand samples and compares the whole
 * text, so rounding, labels and punctuation are pinned along with the figures.
 */
#include "platform/log/stat_report.h"

#include <gtest/gtest.h>

namespace platform::log {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

std::vector<nanoseconds> Ms(std::initializer_list<double> ms) {
  std::vector<nanoseconds> out;
  for (double m : ms) out.emplace_back(static_cast<int64_t>(m * 1e6));
  return out;
}

std::vector<nanoseconds> OneTo(int n) {
  std::vector<nanoseconds> out;
  for (int i = n; i >= 1; --i) out.emplace_back(milliseconds(i));  // unsorted on purpose
  return out;
}

// A percentile is the sample at index floor(n * p) in ascending order, so with two samples the
// median is the longer one. For 1 to 2000 ms, 99.9% gives index 1998, hence 1999.0ms.
TEST(StatReport, PercentilesByTheLongestRule) {
  struct Row {
    const char* name;
    double window;
    int64_t drops;
    std::vector<nanoseconds> durations;
    const char* want;
  };
  // The rate is samples over window: 10 in 60 s prints 0.2/s. Drops stay out of it, as row "one"
  // shows: counting its 3 drops would give 4/60, printed as 0.1/s.
  const std::vector<Row> rows = {
      {"none",
       60,
       0,
       {},
       "(svc) - qps: 0.0/s, drops: 0, avg time: 0.0ms, med: 0.0ms, 90th: 0.0ms, 99th: 0.0ms, "
       "99.9th: 0.0ms"},
      {"one", 60, 3, Ms({250.5}),
       "(svc) - qps: 0.0/s, drops: 3, avg time: 250.5ms, med: 250.5ms, 90th: 250.5ms, "
       "99th: 250.5ms, 99.9th: 250.5ms"},
      {"two: median is the longest", 1, 0, Ms({10, 30}),
       "(svc) - qps: 2.0/s, drops: 0, avg time: 20.0ms, med: 30.0ms, 90th: 30.0ms, 99th: 30.0ms, "
       "99.9th: 30.0ms"},
      {"average from whole total milliseconds", 1, 0, Ms({1.5, 2.7, 0.9}),
       "(svc) - qps: 3.0/s, drops: 0, avg time: 1.7ms, med: 2.7ms, 90th: 2.7ms, 99th: 2.7ms, "
       "99.9th: 2.7ms"},
      {"ten", 60, 0, OneTo(10),
       "(svc) - qps: 0.2/s, drops: 0, avg time: 5.5ms, med: 6.0ms, 90th: 10.0ms, 99th: 10.0ms, "
       "99.9th: 10.0ms"},
      {"hundred", 10, 1, OneTo(100),
       "(svc) - qps: 10.0/s, drops: 1, avg time: 50.5ms, med: 51.0ms, 90th: 91.0ms, "
       "99th: 100.0ms, 99.9th: 100.0ms"},
      {"two thousand", 60, 0, OneTo(2000),
       "(svc) - qps: 33.3/s, drops: 0, avg time: 1000.5ms, med: 1001.0ms, 90th: 1801.0ms, "
       "99th: 1981.0ms, 99.9th: 1999.0ms"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(FormatStatReport("svc", row.window, row.drops, row.durations), row.want) << row.name;
  }
}

}  // namespace
}  // namespace platform::log
