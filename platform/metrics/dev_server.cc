/*
 * Serves a health answer, optionally the metrics, and a JSON listing of its own paths from a
 * background listener. StartDevServer collects the paths while it adds the routes, then freezes
 * the listing into the fallback handler before serving starts. Health is read from the probe
 * registry on each request.
 */
#include "platform/metrics/dev_server.h"

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "platform/http/server.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"
#include "platform/metrics/internal/handlers.h"
#include "platform/metrics/metrics.h"
#include "platform/process/health.h"

namespace platform::metrics {

namespace {

std::atomic<bool> g_started{false};

http::Handler HealthHandler() {
  return [](http::Request&, http::ResponseWriter& w) -> http::asio::awaitable<void> {
    // This branch sets no status and must return here, or the 503 part below would follow the
    // "OK".
    if (process::Health().IsReady()) {
      co_await w.Write("OK");
      co_return;
    }
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(503);
    co_await w.Write(NotReadyBody());
  };
}

}  // namespace

// Reads the probes anew after IsReady, so a probe that changes in between shows its later state in
// the body.
std::string NotReadyBody() {
  std::string body = "Service Unavailable\n";
  for (const process::ProbeState& p : process::Health().Probes()) {
    body += fmt::format("{} is {}\n", p.name, p.ready ? "ready" : "not ready");
  }
  return body + "\n";
}

void StartDevServer(const DevServerOptions& options) {
  if (g_started.exchange(true)) return;
  const std::string addr = fmt::format("{}:{}", options.host, options.port);
  log::Infof("Starting dev http server at {}", addr);

  auto server = SideServer(options.host, options.port);
  std::vector<std::string> paths{"/"};
  server->AddRoute("GET", options.health_path, HealthHandler());
  paths.push_back(options.health_path);
  // With metrics off this server leaves the collection switch as it is. The default options list
  // ["/","/healthz","/metrics"].
  if (options.enable_metrics) {
    EnableCollection();
    server->AddRoute("GET", options.metrics_path, MetricsHandler());
    paths.push_back(options.metrics_path);
  }
  std::string listing;
  json::Writer w(listing);
  w.BeginArray();
  for (const std::string& p : paths) w.String(p);
  w.EndArray();
  listing += '\n';
  // "/" takes every path the other routes do not.
  server->SetNotFoundWrapper([listing](http::Handler) -> http::Handler {
    // The listing is captured by value at both levels because the handler outlives StartDevServer
    // and its local string.
    return [listing](http::Request&, http::ResponseWriter& w) -> http::asio::awaitable<void> {
      w.Header().Set("Content-Type", "application/json; charset=utf-8");
      co_await w.Write(listing);
    };
  });
  ServeInBackground(std::move(server));
}

}  // namespace platform::metrics
