// Wrapper 5: the route's circuit breaker.
//
// One adaptive breaker per route, named "<method>://<path>"
// (GET:///get-actions). A refused request is not counted in its window: it
// gets 503 with an empty body, the record "[http] dropped, uri - client - user
// agent" (not bound to the request), `on_drop` (the statistics' drop count) and
// an alert report with the breaker's last failures. An allowed request is
// reported after the inner chain: a status of 500 or more as a failure with
// the reason "<status> <reason phrase>", anything else as a success.
#pragma once

#include <functional>
#include <memory>

#include "platform/http/handler.h"
#include "platform/http/router.h"
#include "platform/resilience/breaker.h"

namespace platform::pipeline {

struct BreakerSettings {
  resilience::BreakerOptions options;  // window, clock and chance; tests give their own
};

// Called once per route: each call makes the route's own breaker. When
// `breaker_out` is given it receives the breaker (for tests and reports).
http::Middleware BreakerWrapper(const BreakerSettings& settings, const http::Route& route,
                                std::function<void()> on_drop = {},
                                std::shared_ptr<resilience::Breaker>* breaker_out = nullptr);

}  // namespace platform::pipeline
