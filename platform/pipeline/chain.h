// The request wrappers around every route, and their order.
//
// A Chain is a list of Middleware built once at start; Then() applies it to a
// handler, the first wrapper appended being the outermost. The order of the
// wrappers of a route lives in exactly one place: RouteChain().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/http/handler.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/pipeline/access_log.h"
#include "platform/pipeline/body_limit.h"
#include "platform/pipeline/breaker.h"
#include "platform/pipeline/gunzip.h"
#include "platform/pipeline/latency_stats.h"
#include "platform/pipeline/recover.h"
#include "platform/pipeline/shedding.h"
#include "platform/pipeline/timeout.h"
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

// One switch per wrapper, in the order of the chain; all on by default. The
// switches alone say which wrapper is in the chain; the settings below hold
// only each wrapper's own parameters.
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

// Latency statistics. The collector is the server's one statistics
// collector, shared by every route; the wrappers that refuse requests count
// their drops in it even when the latency wrapper is off.
struct LatencyStatsSettings {
  std::shared_ptr<StatsCollector> collector;  // nullptr: no statistics
};

// Load shedding: the process's one shedder; nullptr: no shedding (as with a
// CpuThreshold of 0).
struct SheddingSettings {
  std::shared_ptr<LoadShedding> shedding;
};

// What drives the wrappers; built once from the configuration at start and
// only read afterwards. The shared objects it points to (collector, shedder)
// are safe for concurrent use and live as long as the last chain built from
// these settings.
struct Settings {
  Middlewares middlewares;
  TraceSettings trace;
  AccessLogSettings access_log;
  MaxConnsSettings max_conns;
  BreakerSettings breaker;
  SheddingSettings shedding;
  LatencyStatsSettings latency_stats;
  TimeoutSettings timeout;
  BodyLimitSettings max_bytes;
  GunzipSettings gunzip;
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
