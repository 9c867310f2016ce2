// The dev server: a plain HTTP listener of its own beside the service's,
// for people and probes looking at a running process.
//
// Routes, in this order: "/" answers every path no other route takes with
// the JSON array of the routes' paths and a newline; the health path
// answers 200 "OK" while every probe of the health registry is ready, else
// 503 with one line per probe; the metrics path (only with metrics on)
// serves the registry, which turns metrics collection on.
//
// Thread-safety: StartDevServer may be called from any thread; only the
// first call in a process does anything.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::metrics {

struct DevServerOptions {
  std::string host;  // empty: every interface
  int64_t port = 6060;
  std::string health_path = "/healthz";
  std::string metrics_path = "/metrics";
  bool enable_metrics = true;
};

// Logs "Starting dev http server at %s:%d" and listens on a thread of its
// own; returns at once. A listener that fails is logged at error level and
// that thread ends. Runs at most once per process.
void StartDevServer(const DevServerOptions& options);

// The health answer's body while some probe is not ready.
std::string NotReadyBody();

}  // namespace platform::metrics
