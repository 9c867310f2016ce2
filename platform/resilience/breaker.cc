/*
 * Refuses calls at random according to how recent calls ended, counted in a ring of time buckets.
 * Whatever reads or writes the window first runs Advance under mu_, which empties expired buckets
 * and takes them out of the running sum_, so the probability needs no walk of the ring. Marks feed
 * the window, and a failure is also kept with its wall time in a small ring under failures_mu_,
 * the source of the alert text. The two locks are taken one after the other, not nested.
 */
#include "platform/resilience/breaker.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <random>

namespace platform::resilience {
namespace {

class SystemClockImpl final : public Clock {
 public:
  std::chrono::steady_clock::time_point Monotonic() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point Wall() const override {
    return std::chrono::system_clock::now();
  }
};

// splitmix64 per thread: a few instructions, no lock, no shared cache line.
class SystemRandomImpl final : public Random {
 public:
  double Uniform() override {
    // Seeded on a thread's first draw. random_device gives 32 bits a call, so two calls fill the
    // 64-bit state.
    thread_local uint64_t state = std::random_device{}() ^ (uint64_t{std::random_device{}()} << 32);
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    // The top 53 bits give every double of [0, 1) with that spacing.
    return static_cast<double>(z >> 11) * 0x1.0p-53;
  }
};

// "hh:mm:ss " of the local time of day.
void AppendTimeOfDay(std::string& out, std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "%02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
  out.append(buf, static_cast<size_t>(n));
}

}  // namespace

const Error& BreakerOpenError() {
  static const Error error = Error::New(std::string(kBreakerOpenText));
  return error;
}

const Clock& Clock::System() {
  static const SystemClockImpl clock;
  return clock;
}

Random& Random::System() {
  static SystemRandomImpl random;
  return random;
}

// The clock and the random source are held by reference, so those passed in the options must
// outlive the breaker.
Breaker::Breaker(std::string name, BreakerOptions options)
    : name_(std::move(name)),
      options_(options),
      clock_(options.clock ? *options.clock : Clock::System()),
      random_(options.random ? *options.random : Random::System()),
      // Options are the program's own constants: out-of-range values are
      // raised to the smallest that works rather than failing construction.
      bucket_ns_(std::max<int64_t>(1, options.window.count() / std::max(1, options.buckets))) {
  // A k below 1 would refuse calls even with no failures: k = 0.5 with 10 of 10 accepted gives (10
  // - 5) / 11, about 0.45.
  options_.k = std::max(1.0, options_.k);
  buckets_.resize(static_cast<size_t>(std::max(1, options.buckets)));
  current_ = clock_.Monotonic().time_since_epoch().count() / bucket_ns_;
}

size_t Breaker::Advance(std::chrono::steady_clock::time_point now) {
  const int64_t n = static_cast<int64_t>(buckets_.size());
  const int64_t index = now.time_since_epoch().count() / bucket_ns_;
  if (index > current_) {
    // After a gap of a whole window or more every bucket is stale. Clearing them at once also
    // bounds the loop below to fewer than n steps, so it meets a slot at most once.
    if (index - current_ >= n) {
      std::fill(buckets_.begin(), buckets_.end(), Bucket{});
      sum_ = {};
    } else {
      // Each bucket that a step enters held the outcomes of one window ago.
      for (int64_t i = current_ + 1; i <= index; ++i) {
        // With 40 buckets, going from number 42 to 44 empties slots 3 and 4. Their counts must
        // leave sum_ before the slot is reset, or the sum would keep them for good.
        Bucket& b = buckets_[static_cast<size_t>(i % n)];
        sum_.total -= b.total;
        sum_.accepted -= b.accepted;
        b = {};
      }
    }
    current_ = index;
  }
  // A clock that went back leaves the newest bucket current.
  return static_cast<size_t>(current_ % n);
}

// With k = 2, 30 outcomes of which 10 accepted give (30 - 20) / 31, about 0.32. The 1 added below
// keeps the result under 1 and makes an empty window give 0 instead of dividing by zero.
double Breaker::ProbabilityLocked() const {
  const double total = static_cast<double>(sum_.total);
  const double p = (total - options_.k * static_cast<double>(sum_.accepted)) / (total + 1.0);
  return std::max(0.0, p);
}

bool Breaker::Allow() {
  double p;
  {
    // The lock covers only the reading of p; the draw below runs outside it, which is why the
    // random source must bear concurrent calls.
    std::lock_guard lock(mu_);
    Advance(clock_.Monotonic());
    p = ProbabilityLocked();
  }
  // Draw only when there is a chance to refuse: the healthy path takes no
  // random number.
  return p <= 0.0 || random_.Uniform() >= p;
}

void Breaker::Add(bool accepted) {
  std::lock_guard lock(mu_);
  // The outcome goes into the bucket current at the time of the mark, not of the Allow. Bucket and
  // sum_ must grow together, since Advance later subtracts the bucket from the sum.
  Bucket& b = buckets_[Advance(clock_.Monotonic())];
  ++b.total;
  ++sum_.total;
  if (accepted) {
    ++b.accepted;
    ++sum_.accepted;
  }
}

void Breaker::MarkSuccess() { Add(true); }

void Breaker::MarkFailure(std::string_view reason) {
  Add(false);
  const auto when = clock_.Wall();
  std::lock_guard lock(failures_mu_);
  Failure& f = failures_[static_cast<size_t>(failures_next_)];
  f.when = when;
  f.reason.assign(reason);
  // Once the ring is full the oldest failure is overwritten: after 7 failures the next slot is 2
  // and the count stays at 5.
  failures_next_ = (failures_next_ + 1) % kKeptFailures;
  failures_count_ = std::min(failures_count_ + 1, kKeptFailures);
}

// Not const, because old buckets have to expire before the sum is read; otherwise a quiet spell
// would leave an outdated probability standing.
double Breaker::RefusalProbability() {
  std::lock_guard lock(mu_);
  Advance(clock_.Monotonic());
  return ProbabilityLocked();
}

WindowCounts Breaker::Counts() {
  std::lock_guard lock(mu_);
  Advance(clock_.Monotonic());
  return sum_;
}

std::vector<std::string> Breaker::LastFailures() const {
  std::lock_guard lock(failures_mu_);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(failures_count_));
  for (int i = 1; i <= failures_count_; ++i) {
    // Walks back from the newest. With the next slot at 2, i = 1 reads slot 1 and i = 3 reads slot
    // 4; adding kKeptFailures keeps the left side of the remainder from going negative.
    const Failure& f =
        failures_[static_cast<size_t>((failures_next_ - i + kKeptFailures) % kKeptFailures)];
    std::string line;
    AppendTimeOfDay(line, f.when);
    line += f.reason;
    out.push_back(std::move(line));
  }
  return out;
}

std::string Breaker::AlertMessage(std::string_view program, int64_t pid) const {
  std::string out = "proc(";
  out += program;
  out += '/';
  out += std::to_string(pid);
  out += "), callee: ";
  out += name_;
  out += ", breaker is open and requests dropped\nlast errors:\n";
  bool first = true;
  // LastFailures locks for itself and returns copies, so the text is joined with no lock held.
  for (const std::string& line : LastFailures()) {
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

}  // namespace platform::resilience
