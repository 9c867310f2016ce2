/*
 * Gathers request durations and refused requests, and turns them into one report per window. The
 * wrapper times the inner chain and calls Add, which appends to the calling thread's stripe;
 * Report empties the stripes and the drop counter, summarises them and hands the result to the
 * sinks. Report runs on the periodic task's thread or on that of whoever calls it.
 */
#include "platform/pipeline/latency_stats.h"

#include <fmt/format.h>

#include <utility>

#include "platform/log/log.h"
#include "platform/log/stat_report.h"

namespace platform::pipeline {

StatsCollector::StatsCollector(std::string name, StatsOptions options)
    : name_(std::move(name)), options_(std::move(options)) {
  window_start_ = Now();
  if (!options_.report) {
    options_.report = [](std::string_view text) { log::Stat(text); };
  }
  if (options_.every.count() > 0) {
    // Started last, because the task's thread calls Report, which relies on the window start and
    // the default sink set above.
    task_ = std::make_unique<Periodic>(options_.every, [this] { Report(); });
  }
}

StatsCollector::~StatsCollector() {
  // Stop waits for a Report under way, which still uses the stripes and the sinks.
  if (task_) task_->Stop();
}

std::chrono::steady_clock::time_point StatsCollector::Now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

namespace {

// The stripe of the calling thread: threads are spread over the stripes in
// the order they first record.
size_t StripeOfThisThread(size_t stripes) {
  // One counter serves all collectors, and a thread keeps its number for life. With 8 stripes the
  // ninth thread has number 8 and shares stripe 0 with the first, so Add still needs the stripe's
  // lock.
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % stripes;
}

}  // namespace

void StatsCollector::Add(std::chrono::nanoseconds elapsed) {
  Stripe& stripe = stripes_[StripeOfThisThread(kStripes)];
  std::lock_guard<std::mutex> lock(stripe.mu);
  stripe.durations.push_back(elapsed);
}

void StatsCollector::AddDrop() { drops_.fetch_add(1, std::memory_order_relaxed); }

std::string StatsCollector::Report() {
  std::vector<std::chrono::nanoseconds> durations;
  std::chrono::steady_clock::time_point start;
  const auto now = Now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    start = window_start_;
    window_start_ = now;
  }
  // Stripes are emptied one after another, each under its own lock for little more than a swap. A
  // duration added meanwhile lands in this report or in the next, never in both.
  for (Stripe& stripe : stripes_) {
    std::vector<std::chrono::nanoseconds> taken;
    {
      std::lock_guard<std::mutex> lock(stripe.mu);
      taken.swap(stripe.durations);
      // Keep about the same room for the next minute: a steady load then
      // appends without growing the vector again.
      stripe.durations.reserve(taken.size());
    }
    if (durations.empty()) {
      durations = std::move(taken);
    } else {
      durations.insert(durations.end(), taken.begin(), taken.end());
    }
  }
  // Reads and clears in one step, so a drop counted at the same moment is not lost between the
  // two.
  const int64_t drops = drops_.exchange(0, std::memory_order_relaxed);
  const double seconds = std::chrono::duration<double>(now - start).count();
  const log::StatSummary summary = log::Summarize(seconds, drops, std::move(durations));
  std::string text = log::FormatStatReport(name_, summary);
  options_.report(text);
  // Runs on the thread that called Report, so a slow receiver holds up the periodic task.
  if (options_.summary) options_.summary(summary);
  return text;
}

std::string StatsName(std::string_view service_name, std::string_view host, int64_t port) {
  if (!service_name.empty()) return std::string(service_name);
  return fmt::format("{}:{}", host, port);
}

http::Middleware LatencyStatsWrapper(std::shared_ptr<StatsCollector> collector) {
  return [collector](http::Handler next) -> http::Handler {
    return [collector, next = std::move(next)](
               http::Request& r, http::ResponseWriter& w) -> http::asio::awaitable<void> {
      // Counted on the way out, also when a fault unwinds the inner chain.
      struct Timing {
        StatsCollector& collector;
        std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
        ~Timing() { collector.Add(std::chrono::steady_clock::now() - start); }
      } timing{*collector};
      co_await next(r, w);
    };
  };
}

}  // namespace platform::pipeline
