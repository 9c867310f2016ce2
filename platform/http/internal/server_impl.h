// The server's shared state: what the listener, the connections and a
// graceful stop all reach. Private to platform/http.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/http/server.h"

namespace platform::http {

// Awaits an operation and hands its error code back as a value.
inline constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The loop's own strand type. A connection's socket and timers carry it by
// type, so their operations track work on it directly rather than through a
// type-erased executor copied and queried at every operation.
using LoopStrand = asio::strand<asio::io_context::executor_type>;
using ConnSocket = asio::basic_stream_socket<asio::ip::tcp, LoopStrand>;

// Connections known to the server, so that a graceful stop can reach them.
class ConnBase {
 public:
  virtual ~ConnBase() = default;
  virtual void CloseIfIdle() = 0;  // any thread
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(ServerOptions o)
      : options(std::move(o)),
        ioc(std::max(1, options.threads)),
        accept_strand(asio::make_strand(ioc)),
        acceptor(accept_strand) {}

  ServerOptions options;
  asio::io_context ioc;
  LoopStrand accept_strand;
  asio::ip::tcp::acceptor acceptor;
  std::optional<asio::ssl::context> tls;

  std::vector<Route> routes;
  RouteWrapper route_wrapper;
  Middleware not_found_wrapper;
  Router router;
  Handler not_found;

  std::atomic<uint16_t> port{0};
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<ConnBase>> conns;
  bool running = false;
  bool accept_closed = false;
  bool done = false;

  Error BindRoutes();
  Error LoadTls();
  Error Listen();
  asio::awaitable<void> AcceptLoop();
  void BeginShutdown();
  void Register(std::shared_ptr<ConnBase> c) {
    std::lock_guard<std::mutex> lock(mu);
    conns.insert(std::move(c));
  }
  void Unregister(const std::shared_ptr<ConnBase>& c) {
    {
      std::lock_guard<std::mutex> lock(mu);
      conns.erase(c);
    }
    CheckDone();
  }
  void CheckDone() {
    std::lock_guard<std::mutex> lock(mu);
    if (done || !stopping || !accept_closed || !conns.empty()) return;
    done = true;
    ioc.stop();
    cv.notify_all();
  }

  // Routing: the one place that decides how a request is answered. Returns
  // the handler to run, or nullptr when the answer is already decided (405).
  // A plain function, not a coroutine: the caller awaits the handler itself,
  // one coroutine frame fewer per request.
  const Handler* HandlerFor(Request& req, ResponseWriter& w);
};

}  // namespace platform::http
