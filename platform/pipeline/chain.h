// The request wrappers around every route, and their order.
//
// A Chain is a list of Middleware built once at start; Then() applies it to a
// handler, the first wrapper appended being the outermost. The order of the
// wrappers of a route lives in exactly one place: RouteChain().
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/http/handler.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/pipeline/access_log.h"
#include "platform/pipeline/breaker.h"
#include "platform/pipeline/trace.h"

namespace platform::pipeline {

class Chain {
 public:
  // Adds a wrapper inside the ones appended before it.
  Chain& Append(http::Middleware wrapper);
  // `inner` wrapped by every wrapper, the first appended outermost.
  http::Handler Then(http::Handler inner) const;
  size_t size() const { return wrappers_.size(); }

 private:
  std::vector<http::Middleware> wrappers_;
};

// One switch per wrapper, in the order of the chain; all on by default.
struct Middlewares {
  bool Trace = true;
  bool Log = true;
  bool Prometheus = true;  // request metrics
  bool MaxConns = true;
  bool Breaker = true;
  bool Shedding = true;
  bool Timeout = true;
  bool Recover = true;
  bool Metrics = true;  // latency statistics
  bool MaxBytes = true;
  bool Gunzip = true;
};

struct MaxConnsSettings {
  int64_t limit = 10000;  // 0 or less: no limit
};

// What drives the wrappers; built once from the configuration at start and
// only read afterwards.
struct Settings {
  Middlewares middlewares;
  TraceSettings trace;
  AccessLogSettings access_log;
  MaxConnsSettings max_conns;
  BreakerSettings breaker;
};

// The wrappers of one route, outermost first.
Chain RouteChain(const Settings& settings, const http::Route& route);
// The wrappers of a request for a path without a route under any method:
// trace and access log, whatever the switches say. A request refused with
// 405 (the path exists under another method) gets no wrapper at all.
Chain NotFoundChain(const Settings& settings);

// Makes the server build every route's chain (and the no-route chain) from
// `settings` when it starts serving.
void Install(http::Server& server, Settings settings);

}  // namespace platform::pipeline
