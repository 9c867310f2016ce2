// The request wrappers around every route, and their order.
//
// A Chain is a list of Middleware built once at start; Then() applies it to a
// handler, the first wrapper appended being the outermost. The order of the
// wrappers of a route lives in exactly one place: RouteChain().
#pragma once

#include <cstddef>
#include <vector>

#include "platform/http/handler.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/pipeline/body_limit.h"
#include "platform/pipeline/gunzip.h"
#include "platform/pipeline/recover.h"
#include "platform/pipeline/timeout.h"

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

// What drives the wrappers; built once from the configuration at start. A
// wrapper whose `enabled` is false is left out of the chain.
struct Settings {
  TimeoutSettings timeout;
  RecoverSettings recover;
  BodyLimitSettings max_bytes;
  GunzipSettings gunzip;
};

// The wrappers of one route, outermost first.
Chain RouteChain(const Settings& settings, const http::Route& route);
// The wrappers of a request for a path without a route under any method.
Chain NotFoundChain(const Settings& settings);

// Makes the server build every route's chain (and the no-route chain) from
// `settings` when it starts serving.
void Install(http::Server& server, Settings settings);

}  // namespace platform::pipeline
