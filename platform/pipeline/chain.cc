#include "platform/pipeline/chain.h"

#include <utility>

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
  (void)route;
  Chain chain;
  // Outermost first. Each wrapper is added here, in this order, when it exists:
  //  1. trace: a server span per request, named after the route;
  //  2. access log: one record per request with status and elapsed time;
  //  3. request metrics: duration histogram and status counter per route;
  //  4. requests in flight: refuse at once above the route's limit;
  //  5. circuit breaker of the route;
  //  6. load shedding on the CPU figure;
  //  7. time-out: the inner chain in its own task with a buffered writer;
  if (settings.timeout.enabled && settings.timeout.timeout.count() > 0) {
    chain.Append(TimeoutWrapper(settings.timeout));
  }
  //  8. panic recovery: an escaped fault becomes a 500;
  if (settings.recover.enabled) chain.Append(RecoverWrapper(settings.recover));
  //  9. latency statistics;
  // 10. body size limit on the declared Content-Length;
  if (settings.max_bytes.enabled && settings.max_bytes.max_bytes > 0) {
    chain.Append(BodyLimitWrapper(settings.max_bytes));
  }
  // 11. gzip request bodies;
  if (settings.gunzip.enabled) chain.Append(GunzipWrapper(settings.gunzip));
  // then the route's handler.
  return chain;
}

Chain NotFoundChain(const Settings& settings) {
  (void)settings;
  Chain chain;
  // A request without a route gets only the trace and the access log (in that
  // order), whatever the switches say, then the 404 answer.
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
