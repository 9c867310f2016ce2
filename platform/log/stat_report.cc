/*
 * Reduces the request durations of a time window to rate, average and percentiles, and formats
 * them as one report line. Summarize works on its own copy of the durations, which it sorts
 * longest first, so a percentile is a plain index.
 */
#include "platform/log/stat_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

namespace platform::log {

namespace {

double Millis(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

}  // namespace

StatSummary Summarize(double window_seconds, int64_t drops,
                      std::vector<std::chrono::nanoseconds> durations) {
  StatSummary s;
  s.drops = drops;
  size_t n = durations.size();
  s.requests = static_cast<int64_t>(n);
  // A window of zero or less leaves the rate at 0 instead of dividing by it.
  if (window_seconds > 0) s.qps = static_cast<double>(n) / window_seconds;
  if (n == 0) return s;
  if (n == 1) {
    double v = Millis(durations[0]);
    s.average = s.median = s.p90 = s.p99 = s.p999 = v;
    return s;
  }
  std::chrono::nanoseconds total{0};
  for (auto d : durations) total += d;
  // The total is cut to whole milliseconds before the division: three durations adding up to 10.9
  // ms average 10 / 3 = 3.33 ms.
  s.average =
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(total).count()) /
      static_cast<double>(n);
  std::sort(durations.begin(), durations.end(), std::greater<>());
  // Ranks count from 1. With 50 durations the median is the 25th longest and the 90th percentile
  // the 5th; 50 / 100 gives 0, so the 99th takes the longest.
  auto nth_longest = [&](size_t k) { return Millis(durations[k == 0 ? 0 : k - 1]); };
  s.median = nth_longest(n / 2);
  s.p90 = nth_longest(n / 10);
  s.p99 = nth_longest(n / 100);
  s.p999 = nth_longest(n / 1000);
  return s;
}

std::string FormatStatReport(std::string_view name, const StatSummary& s) {
  return fmt::format(
      "({}) - qps: {:.1f}/s, drops: {}, avg time: {:.1f}ms, med: {:.1f}ms, 90th: {:.1f}ms, "
      "99th: {:.1f}ms, 99.9th: {:.1f}ms",
      name, s.qps, s.drops, s.average, s.median, s.p90, s.p99, s.p999);
}

std::string FormatStatReport(std::string_view name, double window_seconds, int64_t drops,
                             std::vector<std::chrono::nanoseconds> durations) {
  return FormatStatReport(name, Summarize(window_seconds, drops, std::move(durations)));
}

}  // namespace platform::log
