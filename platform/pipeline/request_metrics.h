// Wrapper 3: request metrics per route.
//
// http_server_requests_duration_ms (histogram of elapsed whole milliseconds,
// labels path and method) and http_server_requests_code_total (counter,
// labels path, code and method), in the process-wide registry. Nothing is
// recorded while metrics collection is off (no metrics endpoint).
#pragma once

#include <memory>

#include "platform/http/handler.h"
#include "platform/http/router.h"
#include "platform/metrics/metrics.h"

namespace platform::pipeline {

struct RequestMetrics {
  std::shared_ptr<metrics::HistogramVec> duration;
  std::shared_ptr<metrics::CounterVec> codes;
};

// The two families, registered in the default registry on first use.
const RequestMetrics& DefaultRequestMetrics();

http::Middleware RequestMetricsWrapper(const http::Route& route,
                                       const RequestMetrics& metrics = DefaultRequestMetrics());

}  // namespace platform::pipeline
