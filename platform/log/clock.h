// The logger's source of time. Time stamps, daily rotation, the age limit of
// backups, the stack cooldown and the alert limit all read this clock, so a
// test can move time forward instead of waiting for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace platform::log {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

// The wall clock.
class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  static const SystemClock& Instance();
};

// A clock that only moves when told to. Safe for concurrent use.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start) : ns_(start.time_since_epoch().count()) {}
  TimePoint Now() const override {
    return TimePoint(TimePoint::duration(ns_.load(std::memory_order_acquire)));
  }
  void Set(TimePoint t) { ns_.store(t.time_since_epoch().count(), std::memory_order_release); }
  void Advance(std::chrono::nanoseconds d) {
    ns_.fetch_add(std::chrono::duration_cast<TimePoint::duration>(d).count(),
                  std::memory_order_acq_rel);
  }

 private:
  std::atomic<int64_t> ns_;
};

}  // namespace platform::log
