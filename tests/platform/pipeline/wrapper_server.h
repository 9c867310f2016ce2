// A server with the real route chain for the wrappers' tests, a probe on the
// outside of the chain, and the console log captured into a file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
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

// Standard output and standard error (where the console logger writes its
// records, error records on the latter) go to one file while this lives.
class ConsoleCapture {
 public:
  ConsoleCapture() {
    char tmpl[] = "/tmp/pipeline-log-XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = dup(STDOUT_FILENO);
    saved_err_ = dup(STDERR_FILENO);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~ConsoleCapture() {
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out_, STDOUT_FILENO);
    dup2(saved_err_, STDERR_FILENO);
    close(saved_out_);
    close(saved_err_);
    unlink(path_.c_str());
  }
  std::string Read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

}  // namespace platform::pipeline::testing
