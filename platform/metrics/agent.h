// The Prometheus agent: a small HTTP listener of its own that serves the
// process-wide registry, beside the service's server.
//
// Routes: the metrics at the configured path (text exposition 0.0.4) and
// "/debug/vars" (a JSON object with the command line and memory figures);
// every other path answers 404.
//
// Thread-safety: StartAgent may be called from any thread; only the first
// call in a process does anything.
#pragma once

#include <cstdint>
#include <string>

namespace platform::metrics {

struct AgentOptions {
  std::string host;
  int64_t port = 0;  // as configured; the listener refuses what is not a port number
  std::string path = "/metrics";
};

// Turns metrics collection on, logs "Starting prometheus agent at %s:%d" and
// starts listening on a thread of its own; returns at once. A listener that
// fails is logged at error level and that thread ends; the caller never sees
// it. Runs at most once per process.
void StartAgent(const AgentOptions& options);

// The "/debug/vars" document: {"cmdline": [...], "memstats": {...}}.
std::string DebugVars();

}  // namespace platform::metrics
