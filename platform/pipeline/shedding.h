// Load shedding: the process's one shedder (platform/resilience/shedder.h)
// put in front of every route, with its per-minute statistic.
//
// A refused request gets 503 with an empty body; it is counted as a drop in
// the request statistics and in the shedding statistic, the shedder's
// figures are written as an error record (not bound to the request) and
// handed to the alert report, and "[http] dropped, %s - %s - %s" is written
// with the request URI, the client address and the User-Agent. An allowed
// request whose answer is exactly 503 is a failure for the shedder; any other
// answer a pass, its elapsed time joining the shedder's window.
//
// Every minute the statistic named "api" writes
//   "(api) shedding_stat [1m], cpu: %d, total: %d, pass: %d, drop: %d"
// with "shedding_stat_drop" in place of "shedding_stat" when the minute had
// drops; total counts every request that asked, pass the allowed ones.
//
// Ownership: LoadShedding owns its per-minute task; destroying it stops the
// task. The routes share it through shared pointers.
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/http/handler.h"
#include "platform/pipeline/latency_stats.h"
#include "platform/pipeline/periodic.h"
#include "platform/resilience/shedder.h"

namespace platform::pipeline {

struct SheddingOptions {
  // Above 0: the CPU figure at or above which requests may be refused.
  int64_t cpu_threshold = 900;
  // Decide, but never refuse (the modes dev, test, rt and pre).
  bool never_drop = false;
  // The CPU figure; nullptr: the process's CPU sampler.
  std::function<int64_t()> cpu;
  const resilience::Clock* clock = nullptr;  // nullptr: the system clocks
  // Where drops are counted besides the shedding statistic; may be null.
  std::shared_ptr<StatsCollector> stats;
  // Records; nullptr: the process log (error record, alert report, stat record).
  RecordSink error;
  RecordSink alert;
  RecordSink stat;
  // The period of the statistic's task; zero or less: no task.
  std::chrono::nanoseconds every = std::chrono::minutes(1);
};

class LoadShedding {
 public:
  static constexpr const char* kStatName = "api";

  explicit LoadShedding(SheddingOptions options);
  ~LoadShedding();
  LoadShedding(const LoadShedding&) = delete;
  LoadShedding& operator=(const LoadShedding&) = delete;

  resilience::Shedder& shedder() { return shedder_; }
  int64_t cpu_threshold() const { return options_.cpu_threshold; }
  bool never_drop() const { return options_.never_drop; }
  const resilience::Clock& clock() const { return clock_; }

  // Asks the shedder. On a refusal writes the drop records and counts the
  // drop; the request fills the "[http] dropped" record.
  bool Admit(const http::Request& r);

  // Writes the statistic of the counts since the last one, resets them and
  // returns the text.
  std::string Report();

 private:
  SheddingOptions options_;
  const resilience::Clock& clock_;
  resilience::Shedder shedder_;
  std::atomic<int64_t> total_{0};
  std::atomic<int64_t> pass_{0};
  std::atomic<int64_t> drop_{0};
  std::unique_ptr<Periodic> task_;  // last: stopped before the rest goes
};

// The wrapper over the shared shedder.
http::Middleware SheddingWrapper(std::shared_ptr<LoadShedding> shedding);

}  // namespace platform::pipeline
