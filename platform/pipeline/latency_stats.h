// Latency statistics: the server's collector of request durations and drops,
// and the wrapper that feeds it.
//
// One StatsCollector serves every route, named after the service (or after
// host:port when it has no name). The wrappers that refuse requests (the
// breaker and the load shedder) count their drops in it. Once a minute it
// writes the statistics report of what it counted since the last report:
//   "(%s) - qps: %.1f/s, drops: %d, avg time: %.1fms, med: %.1fms,
//    90th: %.1fms, 99th: %.1fms, 99.9th: %.1fms"
// and it writes one even when nothing was counted.
//
// Ownership: the collector owns its per-minute task; destroying the last
// reference stops it. The wrappers of every route share the collector
// through shared pointers, so it lives as long as the server's routes.
//
// Thread-safety: Add, AddDrop and Report may be called from any thread.
// Memory: one duration (8 bytes) per request of the current minute.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.h"
#include "platform/log/stat_report.h"
#include "platform/pipeline/periodic.h"

namespace platform::pipeline {

// Where a wrapper's records go; tests catch them, the service logs them.
using RecordSink = std::function<void(std::string_view)>;

struct StatsOptions {
  // The clock that measures the report's window; nullptr: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Receives each report; nullptr: a stat record of the process log.
  RecordSink report;
  // The period of the report task; zero or less: no task (Report by hand).
  std::chrono::nanoseconds every = std::chrono::minutes(1);
  // Also receives each report's figures, after the record (a collector's
  // post, on the report task's thread); nullptr: nothing more.
  std::function<void(const log::StatSummary&)> summary;
};

class StatsCollector {
 public:
  explicit StatsCollector(std::string name, StatsOptions options = {});
  ~StatsCollector();
  StatsCollector(const StatsCollector&) = delete;
  StatsCollector& operator=(const StatsCollector&) = delete;

  const std::string& name() const { return name_; }

  // A request that ran for `elapsed`.
  void Add(std::chrono::nanoseconds elapsed);
  // A request refused before it ran.
  void AddDrop();

  // Summarises what was counted since the last report (or since the start)
  // over the time that has passed, starts a new window, writes the report to
  // the sink and returns its text.
  std::string Report();

 private:
  std::chrono::steady_clock::time_point Now() const;

  const std::string name_;
  StatsOptions options_;

  // Durations go to one of a few stripes chosen per thread, so that the
  // event-loop threads do not take turns on one lock and one cache line for
  // every request; the report gathers them all.
  static constexpr size_t kStripes = 8;
  struct alignas(64) Stripe {
    std::mutex mu;
    std::vector<std::chrono::nanoseconds> durations;
  };
  std::array<Stripe, kStripes> stripes_;

  std::mutex mu_;  // the window's start; taken by Report only
  std::chrono::steady_clock::time_point window_start_;
  std::atomic<int64_t> drops_{0};

  std::unique_ptr<Periodic> task_;  // last: stopped before the rest goes
};

// The collector's name: the service name, or "host:port" when it is empty.
std::string StatsName(std::string_view service_name, std::string_view host, int64_t port);

// Adds the elapsed time of the inner chain to `collector`; a fault that
// escapes the inner chain still counts the time it ran.
http::Middleware LatencyStatsWrapper(std::shared_ptr<StatsCollector> collector);

}  // namespace platform::pipeline
