// The adaptive circuit breaker shared by the call breaker of the action
// service client, the statement breaker of the store and the per-route breaker
// of the request pipeline.
//
// It works in the style of client-side adaptive throttling: over a sliding
// window of the last 10 seconds (40 buckets of 250 ms) it counts the outcomes
// of the calls it let through, and refuses a new call at random with the
// probability
//
//     max(0, (total - K * accepted) / (total + 1))
//
// with K = 2: no call is refused while accepted outcomes are at least half of
// the window, and the refused share grows toward 1 as failures come to
// outnumber them. Because the share never reaches 1, a few calls still probe a
// failing back end, and their accepted outcomes close the breaker again.
//
// Two choices differ from the usual formulation: a refused call is not
// counted in the window at all (only calls that ran have an outcome), and
// what counts as a failure is the caller's rule, told by MarkSuccess or
// MarkFailure.
//
// Use:
//     if (!breaker.Allow()) return BreakerOpenError();   // and the caller's alert
//     ... run the call ...
//     failed ? breaker.MarkFailure(reason) : breaker.MarkSuccess();
// Every Allow() that returns true should be followed by exactly one mark; a
// mark without an Allow() still counts (the window only sees outcomes).
//
// Thread safety: every member may be called concurrently. The window and the
// list of kept failures each have a lock of their own. Allow, MarkSuccess and
// MarkFailure do not allocate (MarkFailure reuses the kept slot's text once
// it has grown to the reason's length).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace platform::resilience {

// The text of a refusal, and the plain error (not a remote status) that
// callers hand back for it. The error is built once; copies share it.
inline constexpr std::string_view kBreakerOpenText = "circuit breaker is open";
const Error& BreakerOpenError();

// The breaker's source of time. The window reads the monotonic time; the
// kept failures carry the wall time, shown as a local time of day.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Monotonic() const = 0;
  virtual std::chrono::system_clock::time_point Wall() const = 0;
  // The process's real clocks.
  static const Clock& System();
};

// The breaker's source of chance: uniform numbers in [0, 1). Must be safe for
// concurrent use.
class Random {
 public:
  virtual ~Random() = default;
  virtual double Uniform() = 0;
  // A per-thread generator seeded from the system; no lock.
  static Random& System();
};

struct BreakerOptions {
  std::chrono::nanoseconds window = std::chrono::seconds(10);
  int buckets = 40;
  // Failures may reach K - 1 times the accepted outcomes before anything is
  // refused: K = 2 refuses once failures outnumber accepted outcomes.
  double k = 2.0;                // values below 1 are raised to 1
  const Clock* clock = nullptr;  // nullptr: Clock::System()
  Random* random = nullptr;      // nullptr: Random::System()
};

// Outcomes counted in the current window.
struct WindowCounts {
  int64_t total = 0;
  int64_t accepted = 0;
};

class Breaker {
 public:
  // How many failures are kept for the alert report.
  static constexpr int kKeptFailures = 5;

  explicit Breaker(std::string name, BreakerOptions options = {});
  Breaker(const Breaker&) = delete;
  Breaker& operator=(const Breaker&) = delete;

  const std::string& name() const { return name_; }

  // True when the call may run; false when it is refused. A refusal is not
  // counted anywhere.
  bool Allow();
  // The outcome of a call that ran, judged by the caller.
  void MarkSuccess();
  void MarkFailure(std::string_view reason);

  // The refusal probability the window gives now, in [0, 1).
  double RefusalProbability();
  WindowCounts Counts();

  // The kept failures, newest first, each "hh:mm:ss reason" (local time of
  // day, 24-hour clock).
  std::vector<std::string> LastFailures() const;
  // The alert report text of a refusal: "proc(program/pid), callee: name,
  // breaker is open and requests dropped", "last errors:" and the kept
  // failures, newest first, one a line.
  std::string AlertMessage(std::string_view program, int64_t pid) const;

 private:
  struct Bucket {
    int64_t total = 0;
    int64_t accepted = 0;
  };
  struct Failure {
    std::chrono::system_clock::time_point when;
    std::string reason;
  };

  // Clears the buckets that left the window and returns the current one's
  // index. Called with mu_ held.
  size_t Advance(std::chrono::steady_clock::time_point now);
  double ProbabilityLocked() const;
  void Add(bool accepted);

  const std::string name_;
  BreakerOptions options_;
  const Clock& clock_;
  Random& random_;
  const int64_t bucket_ns_;

  std::mutex mu_;
  std::vector<Bucket> buckets_;  // sized once
  int64_t current_ = 0;          // absolute number of the newest bucket
  WindowCounts sum_;             // sum over buckets_

  mutable std::mutex failures_mu_;
  std::array<Failure, kKeptFailures> failures_;
  int failures_next_ = 0;   // slot of the next failure
  int failures_count_ = 0;  // slots in use
};

}  // namespace platform::resilience
