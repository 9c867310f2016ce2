#include "platform/pipeline/request_metrics.h"

#include <fmt/format.h>

#include <chrono>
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

http::Middleware RequestMetricsWrapper(const http::Route& route, const RequestMetrics& metrics) {
  return [path = route.path, method = route.method, metrics](http::Handler next) -> http::Handler {
    return [path, method, metrics, next = std::move(next)](
               http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
      const auto start = std::chrono::steady_clock::now();
      co_await next(req, w);
      if (!metrics::CollectionEnabled()) co_return;
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      metrics.duration->Observe({path, method}, static_cast<double>(elapsed.count()));
      const fmt::format_int code(w.Status() == 0 ? 200 : w.Status());
      metrics.codes->Inc({path, std::string_view(code.data(), code.size()), method});
    };
  };
}

}  // namespace platform::pipeline
