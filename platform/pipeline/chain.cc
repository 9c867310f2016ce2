#include "platform/pipeline/chain.h"

#include <functional>
#include <utility>

#include "platform/pipeline/max_conns.h"
#include "platform/pipeline/request_metrics.h"

namespace platform::pipeline {

Chain& Chain::Append(http::Middleware wrapper) {
  wrappers_.push_back(std::move(wrapper));
  return *this;
}

http::Handler Chain::Then(http::Handler inner) const {
  for (auto it = wrappers_.rbegin(); it != wrappers_.rend(); ++it) inner = (*it)(std::move(inner));
  return inner;
}

Chain RouteChain(const Settings& settings, const http::Route& route) {
  const Middlewares& on = settings.middlewares;
  Chain chain;
  // Outermost first. Each wrapper is added here, in this order, when it exists:
  //  1. trace: a server span per request, named after the route;
  if (on.Trace) chain.Append(TraceWrapper(settings.trace, route.path));
  //  2. access log: one record per request with status and elapsed time;
  if (on.Log) chain.Append(AccessLogWrapper(settings.access_log));
  //  3. request metrics: duration histogram and status counter per route;
  if (on.Prometheus) chain.Append(RequestMetricsWrapper(route));
  //  4. requests in flight: refuse at once above the route's limit;
  if (on.MaxConns && settings.max_conns.limit > 0) {
    chain.Append(MaxConnsWrapper(settings.max_conns.limit));
  }
  //  5. circuit breaker of the route; its refusals are drops of the
  //     statistics, as the shedder's are;
  if (on.Breaker) {
    std::function<void()> on_drop;
    if (auto collector = settings.latency_stats.collector) {
      on_drop = [collector] { collector->AddDrop(); };
    }
    chain.Append(BreakerWrapper(settings.breaker, route, std::move(on_drop)));
  }
  //  6. load shedding on the CPU figure;
  if (on.Shedding && settings.shedding.shedding) {
    chain.Append(SheddingWrapper(settings.shedding.shedding));
  }
  //  7. time-out: the inner chain in its own task with a buffered writer;
  if (on.Timeout && settings.timeout.timeout.count() > 0) {
    chain.Append(TimeoutWrapper(settings.timeout));
  }
  //  8. panic recovery: an escaped fault becomes a 500;
  if (on.Recover) chain.Append(RecoverWrapper());
  //  9. latency statistics;
  if (on.Metrics && settings.latency_stats.collector) {
    chain.Append(LatencyStatsWrapper(settings.latency_stats.collector));
  }
  // 10. body size limit on the declared Content-Length;
  if (on.MaxBytes && settings.max_bytes.max_bytes > 0) {
    chain.Append(BodyLimitWrapper(settings.max_bytes));
  }
  // 11. gzip request bodies;
  if (on.Gunzip) chain.Append(GunzipWrapper(settings.gunzip));
  // then the route's handler.
  return chain;
}

Chain NotFoundChain(const Settings& settings) {
  Chain chain;
  // A request without a route gets only the trace and the access log (in that
  // order), whatever the switches say, then the 404 answer.
  chain.Append(TraceWrapper(settings.trace, ""));
  chain.Append(AccessLogWrapper(settings.access_log));
  return chain;
}

void Install(http::Server& server, Settings settings) {
  server.SetRouteWrapper([settings](const http::Route& route) {
    return RouteChain(settings, route).Then(route.handler);
  });
  server.SetNotFoundWrapper([settings](http::Handler not_found) {
    return NotFoundChain(settings).Then(std::move(not_found));
  });
}

}  // namespace platform::pipeline
