/*
 * Admits or refuses requests by weighing a CPU reading and the number in flight against a capacity
 * worked out from recently finished requests. Allow raises flying_ for each request it admits;
 * Pass and Fail lower it and move the average under mu_, and Pass alone adds to the bucket ring. A
 * refusal sets dropped_, which sends later calls down the locked path even when the CPU figure has
 * fallen, until the cool-off has run out.
 */
#include "platform/resilience/shedder.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace platform::resilience {

std::string DropMessage(const ShedFigures& f) {
  char buf[192];
  int n =
      std::snprintf(buf, sizeof buf,
                    "dropreq, cpu: %lld, maxPass: %lld, minRt: %.2f, hot: %s, flying: %lld, "
                    "avgFlying: %.2f",
                    static_cast<long long>(f.cpu), static_cast<long long>(f.max_pass), f.min_rt_ms,
                    f.hot ? "true" : "false", static_cast<long long>(f.flying), f.avg_flying);
  // snprintf returns the length it wanted to write, which may exceed the buffer, or a negative
  // value on error. The clamp keeps the string within the bytes written.
  return std::string(buf, static_cast<size_t>(std::clamp<int>(n, 0, sizeof buf - 1)));
}

// The parameter is moved from first, so the later initializers read options_; this relies on
// options_ being declared before clock_ and bucket_ns_.
Shedder::Shedder(ShedderOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : Clock::System()),
      // Options are the program's own constants: out-of-range values are
      // raised to the smallest that works rather than failing construction.
      bucket_ns_(std::max<int64_t>(1, options_.window.count() / std::max(1, options_.buckets))) {
  buckets_.resize(static_cast<size_t>(std::max(1, options_.buckets)));
  current_ = clock_.Monotonic().time_since_epoch().count() / bucket_ns_;
}

// Keeps no running sum, as a maximum and a minimum cannot be subtracted from; WindowFigures
// rescans the ring instead. With 50 buckets, going from number 120 to 122 clears slots 21 and 22.
size_t Shedder::Advance(std::chrono::steady_clock::time_point now) {
  const int64_t n = static_cast<int64_t>(buckets_.size());
  const int64_t index = now.time_since_epoch().count() / bucket_ns_;
  if (index > current_) {
    if (index - current_ >= n) {
      std::fill(buckets_.begin(), buckets_.end(), Bucket{});
    } else {
      for (int64_t i = current_ + 1; i <= index; ++i) buckets_[static_cast<size_t>(i % n)] = {};
    }
    current_ = index;
  }
  // A clock that steps back lands in the current bucket.
  return static_cast<size_t>(current_ % n);
}

void Shedder::WindowFigures(std::chrono::steady_clock::time_point now, int64_t& max_pass,
                            double& min_rt) {
  Advance(now);
  max_pass = 0;
  min_rt = std::numeric_limits<double>::infinity();
  for (const Bucket& b : buckets_) {
    if (b.count == 0) continue;
    max_pass = std::max(max_pass, b.count);
    // Nanoseconds to milliseconds: 20 requests totalling 600 ms average 30. Skipping empty buckets
    // above avoids a division by zero.
    min_rt = std::min(min_rt, static_cast<double>(b.total_ns) / static_cast<double>(b.count) / 1e6);
  }
  // Otherwise an empty window would report an infinite response time.
  if (max_pass == 0) min_rt = 0;
}

// With 100 ms buckets, a max_pass of 20 and a min_rt of 30 ms give 20 * 30 / 100 = 6 requests at
// once.
double Shedder::CapacityLocked(int64_t max_pass, double min_rt) const {
  const double bucket_ms = static_cast<double>(bucket_ns_) / 1e6;
  return std::max(1.0, static_cast<double>(max_pass) * min_rt / bucket_ms);
}

bool Shedder::Allow(ShedFigures* refused) {
  const int64_t cpu = options_.cpu();
  const bool overloaded = cpu >= options_.cpu_threshold;
  // Relaxed order is enough: the flag publishes no other data, as the times it is judged with are
  // read under mu_.
  if (!overloaded && !dropped_.load(std::memory_order_relaxed)) {
    flying_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  std::lock_guard<std::mutex> lock(mu_);
  const auto now = clock_.Monotonic();
  if (overloaded) {
    // Renewed by overloaded readings whether or not the request is then refused, so the cool-off
    // runs from the last overload seen here, not from the last drop.
    last_over_ = now;
    seen_over_ = true;
  }
  // With a cool-off of 1 s and the last overload at 10.0 s, a call at 10.6 s is still hot; one at
  // 11.2 s is not and clears the flag.
  const bool hot = dropped_.load(std::memory_order_relaxed) && seen_over_ &&
                   now - last_over_ < options_.cool_off;
  // Once cooled off, an old drop no longer keeps the process hot.
  if (!overloaded && !hot) dropped_.store(false, std::memory_order_relaxed);
  if (overloaded || hot) {
    int64_t max_pass = 0;
    double min_rt = 0;
    WindowFigures(now, max_pass, min_rt);
    const double capacity = CapacityLocked(max_pass, min_rt);
    const int64_t flying = flying_.load(std::memory_order_relaxed);
    // Testing the average as well lets a short burst through: at capacity 6, 7 in flight with an
    // average of 5 is admitted, with an average of 6.5 refused.
    if (static_cast<double>(flying) > capacity && avg_flying_ > capacity) {
      if (refused) *refused = ShedFigures{cpu, max_pass, min_rt, hot, flying, avg_flying_};
      // With never_drop the figures are filled in although the call returns true, and dropped_
      // stays unset.
      if (!options_.never_drop) {
        dropped_.store(true, std::memory_order_relaxed);
        return false;
      }
    }
  }
  flying_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void Shedder::Finish() {
  // fetch_sub returns the count before the decrement, so the finishing request is included: an
  // average of 5 with 8 in flight becomes 4.5 + 0.8 = 5.3.
  const int64_t flying = flying_.fetch_sub(1, std::memory_order_relaxed);
  avg_flying_ = 0.9 * avg_flying_ + 0.1 * static_cast<double>(flying);
}

void Shedder::Pass(std::chrono::nanoseconds elapsed) {
  std::lock_guard<std::mutex> lock(mu_);
  Bucket& b = buckets_[Advance(clock_.Monotonic())];
  b.count++;
  // A negative elapsed time counts as zero, so it cannot pull the bucket's total down.
  b.total_ns += std::max<int64_t>(0, elapsed.count());
  Finish();
}

// Failures stay out of the window because quick errors would shorten min_rt and distort the
// capacity.
void Shedder::Fail() {
  std::lock_guard<std::mutex> lock(mu_);
  Finish();
}

// Leaves dropped_ and last_over_ alone, so reading the figures does not change later decisions.
ShedFigures Shedder::Figures() {
  const int64_t cpu = options_.cpu();
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = clock_.Monotonic();
  ShedFigures f;
  f.cpu = cpu;
  WindowFigures(now, f.max_pass, f.min_rt_ms);
  f.hot = dropped_.load(std::memory_order_relaxed) && seen_over_ &&
          now - last_over_ < options_.cool_off;
  f.flying = flying_.load(std::memory_order_relaxed);
  f.avg_flying = avg_flying_;
  return f;
}

double Shedder::Capacity() {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t max_pass = 0;
  double min_rt = 0;
  WindowFigures(clock_.Monotonic(), max_pass, min_rt);
  return CapacityLocked(max_pass, min_rt);
}

}  // namespace platform::resilience
