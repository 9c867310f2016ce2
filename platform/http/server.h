// The HTTP/1.1 server: listener, connections, routing, graceful stop.
//
// One io_context run by `threads` threads; every connection is a coroutine on
// its own strand and runs its requests one after the other (keep-alive, no
// pipelining). Handlers run on the connection's strand and must not block.
//
// Set-up (AddRoute, SetRouteWrapper, SetNotFoundWrapper) happens before Start
// from one thread. Start blocks while serving. Shutdown may be called from any
// thread, any number of times.
//
// Errors: Start returns the error that kept it from serving (conflicting
// routes, unreadable certificate or key, listener failure); an empty Error
// after a graceful stop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/core/error.h"
#include "platform/http/handler.h"
#include "platform/http/router.h"

namespace platform::http {

struct ServerOptions {
  std::string host = "0.0.0.0";
  // 0: any free port (see Server::port()). Wider than a port number so that a
  // configured value out of range is refused rather than cut to fit.
  int64_t port = 0;
  std::string cert_file;  // HTTPS when this or key_file is set
  std::string key_file;
  int64_t timeout_ms = 0;  // request time limit; 0 or less: none
  int threads = 1;
};

// Read and write limits of the server for a request time limit: four fifths
// and eleven tenths of it, in integer nanoseconds; zero (none) when ms <= 0.
std::chrono::nanoseconds ReadLimit(int64_t timeout_ms);
std::chrono::nanoseconds WriteLimit(int64_t timeout_ms);

// Builds the handler that serves a route from the route (its handler,
// method and pattern); called once per route when serving starts.
using RouteWrapper = std::function<Handler(const Route&)>;

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const ServerOptions& options() const;

  // Records a route; conflicts surface when Start binds the routes.
  void AddRoute(std::string method, std::string path, Handler handler);
  // The per-route chain builder; without one, routes run their bare handler.
  void SetRouteWrapper(RouteWrapper wrap);
  // Wraps the answer for requests without a route under any method.
  void SetNotFoundWrapper(Middleware wrap);

  // Binds the routes, loads certificate and key when HTTPS, opens the
  // listener, calls `before_accept` (the port is bound but nothing is accepted
  // yet), then serves until a graceful stop has finished.
  Error Start(std::function<void()> before_accept = {});

  // Graceful stop: the listener is closed (new connections are refused), idle
  // keep-alive connections are closed at once, and active requests run to
  // their end without a time limit; then Start returns. Called off the loop
  // threads, waits until that has happened; on a loop thread it only begins.
  void Shutdown();

  // The port bound by Start (useful with port 0); 0 before.
  uint16_t port() const;
  // The loop, for work that must run beside the connections.
  asio::any_io_executor executor();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::http
