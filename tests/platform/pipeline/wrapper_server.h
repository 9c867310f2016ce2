// A server with the real route chain for the wrappers' tests and a probe on the
// outside of the chain.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/pipeline/chain.h"
#include "tests/platform/http/client.h"
#include "tests/platform/pipeline/harness.h"

namespace platform::pipeline::testing {

// What the outermost test wrapper saw of each request: the status the chain
// set, or the text of an exception that escaped it.
struct Outcomes {
  std::mutex mu;
  std::vector<int> statuses;
  std::vector<std::string> escaped;

  std::vector<int> Statuses() {
    std::lock_guard<std::mutex> lock(mu);
    return statuses;
  }
  std::vector<std::string> Escaped() {
    std::lock_guard<std::mutex> lock(mu);
    return escaped;
  }
};

// Routes `routes` through RouteChain(settings) inside an observing wrapper.
inline std::unique_ptr<http::Server> MakeWrappedServer(const Settings& settings,
                                                       const std::vector<http::Route>& routes,
                                                       std::shared_ptr<Outcomes> outcomes,
                                                       http::ServerOptions options = {}) {
  options.host = "127.0.0.1";
  options.port = 0;
  options.threads = 2;
  auto server = std::make_unique<http::Server>(options);
  for (const auto& r : routes) server->AddRoute(r.method, r.path, r.handler);
  server->SetRouteWrapper([settings, outcomes](const http::Route& route) -> http::Handler {
    http::Handler chain = RouteChain(settings, route).Then(route.handler);
    return [chain, outcomes](http::Request& r,
                             http::ResponseWriter& w) -> http::asio::awaitable<void> {
      std::string escaped;
      try {
        co_await chain(r, w);
      } catch (const std::exception& e) {
        escaped = e.what();
      } catch (...) {
        escaped = "?";
      }
      std::lock_guard<std::mutex> lock(outcomes->mu);
      if (!escaped.empty()) {
        outcomes->escaped.push_back(escaped);
      } else {
        outcomes->statuses.push_back(w.Status() == 0 ? 200 : w.Status());
      }
    };
  });
  return server;
}

}  // namespace platform::pipeline::testing
