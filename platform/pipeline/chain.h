// The request wrappers around every route, and their order.
//
// A Chain is a list of Middleware built once at start; Then() applies it to a
// handler, the first wrapper appended being the outermost. The order of the
// wrappers of a route lives in exactly one place: RouteChain().
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/http/handler.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/pipeline/latency_stats.h"
#include "platform/pipeline/shedding.h"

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

// Latency statistics. The collector is the server's one statistics
// collector, shared by every route; the wrappers that refuse requests count
// their drops in it even when the latency wrapper is off.
struct LatencyStatsSettings {
  bool enabled = false;                       // the wrapper is in the chain
  std::shared_ptr<StatsCollector> collector;  // nullptr: none
};

// Load shedding: the process's one shedder; nullptr switches shedding off.
struct SheddingSettings {
  std::shared_ptr<LoadShedding> shedding;
};

// What drives the wrappers; built once from the configuration at start. The
// shared objects it points to (collector, shedder) are safe for concurrent
// use and live as long as the last chain built from these settings.
struct Settings {
  LatencyStatsSettings latency_stats;
  SheddingSettings shedding;
};

// The wrappers of one route, outermost first.
Chain RouteChain(const Settings& settings, const http::Route& route);
// The wrappers of a request for a path without a route under any method.
Chain NotFoundChain(const Settings& settings);

// Makes the server build every route's chain (and the no-route chain) from
// `settings` when it starts serving.
void Install(http::Server& server, Settings settings);

}  // namespace platform::pipeline
