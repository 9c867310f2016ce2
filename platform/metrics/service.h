// The service's own metrics: every one is declared once, in the list in
// service.cc, with its name, help text, labels (in order) and buckets.
//
// Service() registers all of them in DefaultRegistry() on its first call and
// returns the same vectors ever after; observations record only while metrics
// collection is on (metrics.h).
#pragma once

#include "platform/metrics/metrics.h"

namespace platform::metrics {

struct ServiceMetrics {
  // Request pipeline: labels path, method / path, code, method.
  HistogramVec& http_server_duration;
  CounterVec& http_server_code;
  // Action service client: labels method / method, code.
  HistogramVec& rpc_client_duration;
  CounterVec& rpc_client_code;
  // Action store: labels command / command, error.
  HistogramVec& sql_client_duration;
  CounterVec& sql_client_error;
};

const ServiceMetrics& Service();

}  // namespace platform::metrics
