// The adaptive load shedder: refuses requests while the process is short of
// CPU and more requests are in flight than it has shown it can carry.
//
// A request is refused only when both hold:
//   - the CPU figure is at or above the threshold (overloaded), or it is
//     still hot: a request was dropped and the figure was last seen at or
//     above the threshold less than `cool_off` ago;
//   - the traffic is high: the requests in flight now, and their moving
//     average, both exceed the capacity of the recent window.
//
// The window (5 s in 50 buckets of 100 ms by default) holds the passed
// requests: their count and total response time per bucket. By Little's law
// the requests it can carry at once are
//
//     capacity = max(1, maxPass * minRt / bucket)
//
// maxPass being the highest pass count of one bucket and minRt the shortest
// average response time of one bucket, both over the window. With nothing in
// the window the capacity is 1: a process that is overloaded and has not
// finished a request recently keeps one in flight at most.
//
// The moving average of requests in flight is updated as each request
// finishes: avg = 0.9 x avg + 0.1 x (requests in flight, itself included).
//
// Use:
//     ShedFigures refused;
//     if (!shedder.Allow(&refused)) { ...answer the refusal...; return; }
//     ... run the request ...
//     failed ? shedder.Fail() : shedder.Pass(elapsed);
// Every Allow() that returns true must be followed by exactly one Pass or
// Fail; a refused request is in no count.
//
// Thread safety: every member may be called concurrently. When the CPU
// figure is below the threshold and nothing was dropped, Allow takes no lock;
// Pass, Fail and a hot Allow take the window's lock. Nothing allocates after
// construction.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/resilience/breaker.h"

namespace platform::resilience {

struct ShedderOptions {
  // CPU figure (thousandths of the available processors) at or above which
  // requests may be refused; must be above 0 (0 means no shedder at all).
  int64_t cpu_threshold = 900;
  // Reads the CPU figure; cheap, called on every Allow. Required.
  std::function<int64_t()> cpu;
  // Refusals are decided and reported but never made (modes that must
  // never drop).
  bool never_drop = false;
  std::chrono::nanoseconds window = std::chrono::seconds(5);
  int buckets = 50;
  std::chrono::nanoseconds cool_off = std::chrono::seconds(1);
  const Clock* clock = nullptr;  // nullptr: Clock::System()
};

// The figures behind a refusal.
struct ShedFigures {
  int64_t cpu = 0;
  int64_t max_pass = 0;  // highest pass count of one bucket in the window
  double min_rt_ms = 0;  // shortest average response time of one bucket; 0 when none
  bool hot = false;
  int64_t flying = 0;     // in flight now, not counting the refused request
  double avg_flying = 0;  // moving average of requests in flight
};

// "dropreq, cpu: %d, maxPass: %d, minRt: %.2f, hot: %t, flying: %d, avgFlying: %.2f"
std::string DropMessage(const ShedFigures& f);

class Shedder {
 public:
  explicit Shedder(ShedderOptions options);
  Shedder(const Shedder&) = delete;
  Shedder& operator=(const Shedder&) = delete;

  // True when the request may run (it is then in flight). False when it is
  // refused; `refused`, when given, receives the figures of the decision.
  bool Allow(ShedFigures* refused = nullptr);
  // An allowed request finished well after `elapsed`: counted in the window.
  void Pass(std::chrono::nanoseconds elapsed);
  // An allowed request failed: it leaves the flight, the window sees nothing.
  void Fail();

  // The figures now, as a refusal would report them.
  ShedFigures Figures();
  // Requests that would be carried at once by the window now (at least 1).
  double Capacity();
  int64_t cpu() const { return options_.cpu(); }

 private:
  struct Bucket {
    int64_t count = 0;
    int64_t total_ns = 0;
  };

  // Clears the buckets that left the window; returns the current index.
  size_t Advance(std::chrono::steady_clock::time_point now);
  // With mu_ held.
  void WindowFigures(std::chrono::steady_clock::time_point now, int64_t& max_pass, double& min_rt);
  double CapacityLocked(int64_t max_pass, double min_rt) const;
  void Finish();  // with mu_ held: the request leaves the flight

  ShedderOptions options_;
  const Clock& clock_;
  const int64_t bucket_ns_;

  std::atomic<int64_t> flying_{0};
  // Set by a drop, cleared once the process has cooled off; read without the
  // lock on the fast path.
  std::atomic<bool> dropped_{false};

  std::mutex mu_;
  std::vector<Bucket> buckets_;  // sized once
  int64_t current_ = 0;          // absolute number of the newest bucket
  double avg_flying_ = 0;
  std::chrono::steady_clock::time_point last_over_{};  // CPU last seen at or above the threshold
  bool seen_over_ = false;
};

}  // namespace platform::resilience
