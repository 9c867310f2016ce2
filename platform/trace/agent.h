// The tracing agent: builds the process's tracer provider from the telemetry
// settings and installs it as the global provider.
//
// Thread-safety: StartAgent may be called from any thread; calls are
// serialised. Errors are logged, never returned: tracing is never needed to
// serve.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/core/result.h"
#include "platform/trace/export.h"

namespace platform::trace {

struct AgentConfig {
  std::string name;      // "service.name" of the resource
  std::string endpoint;  // exporter target; no exporter when empty
  double sampler = 0;    // fraction of new traces sampled
  std::string batcher;   // exporter kind
  std::map<std::string, std::string> otlp_headers;
  std::string otlp_http_path;
  bool disabled = false;
};

// Builds the exporter of one kind. "file", "zipkin", "otlphttp", "otlpgrpc"
// and "jaeger" are built in (exporters.h, with its default time limit); a
// factory registered for a network kind is used instead of the built-in one.
using ExporterFactory =
    std::function<Result<std::shared_ptr<SpanExporter>>(const AgentConfig& config)>;
void RegisterExporter(const std::string& batcher, ExporterFactory factory);

// Nothing when `disabled`. Otherwise, once per distinct endpoint: the
// provider with the parent-based ratio sampler, the resource (service.name
// over the OpenTelemetry environment variables) and, when the endpoint is
// not empty, a batch processor over the exporter of `batcher`; later failures
// of the machinery are logged as "[otel] error: %v"; a shutdown hook flushes
// and stops the provider. An exporter that cannot be built is logged at
// error level and no provider is installed.
void StartAgent(const AgentConfig& config);

// Exports the spans still queued, waiting at most `limit` for them (an
// exporter whose collector does not answer keeps its own time limit; the
// wait here ends anyway). For the end of the process: a graceful stop that
// finishes before the shutdown hooks run would otherwise lose the spans of
// its last requests.
void FlushBeforeExit(std::chrono::milliseconds limit);

// Only for tests: forgets which endpoints have a provider and removes the
// global provider.
void ResetAgentsForTest();

}  // namespace platform::trace
