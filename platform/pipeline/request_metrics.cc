#include "platform/pipeline/request_metrics.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "platform/http/response.h"

namespace platform::pipeline {

namespace asio = boost::asio;

const RequestMetrics& DefaultRequestMetrics() {
  static const RequestMetrics* metrics = [] {
    auto duration = metrics::HistogramVec::New({
        .Namespace = "http_server",
        .Subsystem = "requests",
        .Name = "duration_ms",
        .Help = "http server requests duration(ms).",
        .Labels = {"path", "method"},
        .Buckets = {5, 10, 25, 50, 100, 250, 500, 1000},
    });
    auto codes = metrics::CounterVec::New({
        .Namespace = "http_server",
        .Subsystem = "requests",
        .Name = "code_total",
        .Help = "http server requests error count.",
        .Labels = {"path", "code", "method"},
    });
    // Fixed, valid names: a failure here is a programming error.
    auto* m = new RequestMetrics{std::move(duration).value(), std::move(codes).value()};
    (void)metrics::DefaultRegistry().Register(m->duration);
    (void)metrics::DefaultRegistry().Register(m->codes);
    return m;
  }();
  return *metrics;
}

namespace {

// The series of one route, held once found: a request pays the atomic adds,
// not a lookup by label values. A series is made on the first request that
// records into it, as a lookup by value would make it, so the exposition
// shows only what was observed.
class RouteSeries {
 public:
  RouteSeries(std::string path, std::string method, const RequestMetrics& metrics)
      : path_(std::move(path)), method_(std::move(method)), metrics_(metrics) {}

  void Record(std::chrono::milliseconds elapsed, int status) {
    metrics::HistogramVec::Series* duration = duration_.load(std::memory_order_acquire);
    if (duration == nullptr) {
      duration = metrics_.duration->With({path_, method_});
      duration_.store(duration, std::memory_order_release);
    }
    if (duration != nullptr) duration->Observe(static_cast<double>(elapsed.count()));
    Codes(status)->Inc();
  }

 private:
  static constexpr int kFirstCode = 100, kLastCode = 599;

  metrics::CounterVec::Series* Codes(int status) {
    const fmt::format_int code(status);
    const std::string_view text(code.data(), code.size());
    if (status < kFirstCode || status > kLastCode) {
      return metrics_.codes->With({path_, text, method_});
    }
    std::atomic<metrics::CounterVec::Series*>& slot = codes_[status - kFirstCode];
    metrics::CounterVec::Series* series = slot.load(std::memory_order_acquire);
    if (series == nullptr) {
      series = metrics_.codes->With({path_, text, method_});
      slot.store(series, std::memory_order_release);
    }
    return series;
  }

  const std::string path_, method_;
  const RequestMetrics metrics_;
  std::atomic<metrics::HistogramVec::Series*> duration_{nullptr};
  std::array<std::atomic<metrics::CounterVec::Series*>, kLastCode - kFirstCode + 1> codes_{};
};

asio::awaitable<void> Measure(std::shared_ptr<RouteSeries> series, const http::Handler& next,
                              http::Request& req, http::ResponseWriter& w) {
  const auto start = std::chrono::steady_clock::now();
  co_await next(req, w);
  if (!metrics::CollectionEnabled()) co_return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  series->Record(elapsed, w.Status() == 0 ? 200 : w.Status());
}

}  // namespace

http::Middleware RequestMetricsWrapper(const http::Route& route, const RequestMetrics& metrics) {
  auto series = std::make_shared<RouteSeries>(route.path, route.method, metrics);
  return [series](http::Handler next) -> http::Handler {
    // Not a coroutine itself: while collection is off (no metrics endpoint)
    // the request goes straight to the inner chain.
    return [series, next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
      if (!metrics::CollectionEnabled()) return next(req, w);
      return Measure(series, next, req, w);
    };
  };
}

}  // namespace platform::pipeline
