// Wrapper 1: a server span per request, with W3C propagation both ways.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.h"

namespace platform::pipeline {

struct TraceSettings {
  std::string service_name;               // the service's Name, a span attribute
  std::vector<std::string> ignore_paths;  // route paths (or URL paths without a route): no span
};

// The span is named `route_path`, or the request's URL path when it is empty
// (the chain of requests without a route). The incoming "traceparent",
// "tracestate" and "baggage" are the parent; the span's own context goes into
// the response headers as soon as it starts and into the request's context for
// the inner chain. After the inner chain the span gets http.status_code (200
// when none was set) and an error status for 5xx. A route in `ignore_paths`
// gets no wrapper at all.
http::Middleware TraceWrapper(const TraceSettings& settings, std::string_view route_path);

}  // namespace platform::pipeline
