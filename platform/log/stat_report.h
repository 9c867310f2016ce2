// The per-minute statistics report of a server's requests:
//   "(%s) - qps: %.1f/s, drops: %d, avg time: %.1fms, med: %.1fms,
//    90th: %.1fms, 99th: %.1fms, 99.9th: %.1fms"
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::log {

struct StatSummary {
  int64_t requests = 0;
  int64_t drops = 0;
  double qps = 0;      // requests per second over the window
  double average = 0;  // milliseconds: whole total milliseconds / requests
  double median = 0;   // milliseconds, and so are the percentiles
  double p90 = 0;
  double p99 = 0;
  double p999 = 0;
};

// With n durations (n >= 2) the median is the (n/2)-th longest, the 90th
// percentile the (n/10)-th, the 99th the (n/100)-th and the 99.9th the
// (n/1000)-th, each division rounded down; a division that gives zero takes
// the longest. One duration: every value is it. None: every value is zero.
StatSummary Summarize(double window_seconds, int64_t drops,
                      std::vector<std::chrono::nanoseconds> durations);

std::string FormatStatReport(std::string_view name, const StatSummary& s);
std::string FormatStatReport(std::string_view name, double window_seconds, int64_t drops,
                             std::vector<std::chrono::nanoseconds> durations);

}  // namespace platform::log
