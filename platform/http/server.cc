// The listener: routes bound and TLS loaded at start, the accept loop, and
// the graceful stop that waits for every connection to end.
#include "platform/http/server.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/core/file.h"
#include "platform/core/loop_round.h"
#include "platform/core/text.h"
#include "platform/http/internal/connection.h"
#include "platform/http/internal/server_impl.h"

namespace platform::http {

namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Multiplying before dividing keeps the result exact: 1 ms gives 800,000 ns here and 1,100,000 ns
// in WriteLimit.
std::chrono::nanoseconds ReadLimit(int64_t timeout_ms) {
  if (timeout_ms <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(timeout_ms * 1'000'000 * 4 / 5);
}

std::chrono::nanoseconds WriteLimit(int64_t timeout_ms) {
  if (timeout_ms <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(timeout_ms * 1'000'000 * 11 / 10);
}

namespace {

// Set while a thread runs the loop in Start. Shutdown reads it to avoid waiting on a thread that
// the loop needs in order to finish.
thread_local bool on_loop_thread = false;

// A certificate chain or key file is small; anything larger is not one.
constexpr size_t kMaxTlsFileBytes = 1 << 20;

}  // namespace

// Returns the handler to run, or null when the answer's status has already been set here and
// nothing is left to run. The pointer leads into `router` or `not_found`, which BindRoutes fills
// before serving, so neither may change while requests run.
const Handler* Server::Impl::HandlerFor(Request& req, ResponseWriter& w) {
  Router::Match m = router.Find(req.method, req.clean_path);
  switch (m.outcome) {
    case Router::Outcome::kFound:
      req.params = std::move(m.params);
      req.route_path = m.route->path;
      return &m.route->handler;
    case Router::Outcome::kMethodNotAllowed:
      // No wrapper runs for a wrong method, not even the trace or the access
      // log: just the answer.
      w.Header().Set("Allow", m.allow);
      w.WriteHeader(405);
      return nullptr;
    case Router::Outcome::kNotFound:
      return &not_found;
  }
  return &not_found;
}

Error Server::Impl::BindRoutes() {
  // Built aside and moved into place only when every route was accepted, so a conflict leaves
  // `router` as it was.
  Router r;
  for (const Route& route : routes) {
    // The wrapper gets the recorded route with its bare handler; only the copy carries the wrapped
    // one.
    Route bound = route;
    if (route_wrapper) bound.handler = route_wrapper(route);
    if (Error e = r.Add(std::move(bound))) return e;
  }
  router = std::move(r);
  Handler nf = [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    (void)co_await WriteNotFound(w);
  };
  not_found = not_found_wrapper ? not_found_wrapper(nf) : nf;
  return Error();
}

// With neither file named, `tls` stays empty. It is filled only after the chain and key have
// loaded and been found to match, so a failure never leaves a half-prepared context there.
Error Server::Impl::LoadTls() {
  if (options.cert_file.empty() && options.key_file.empty()) return Error();
  Result<std::string> cert = ReadFile(options.cert_file, kMaxTlsFileBytes);
  if (!cert.ok()) return cert.error();
  Result<std::string> key = ReadFile(options.key_file, kMaxTlsFileBytes);
  if (!key.ok()) return key.error();
  ssl::context ctx(ssl::context::tls_server);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  error_code ec;
  ctx.use_certificate_chain(asio::buffer(*cert), ec);
  if (ec)
    return Error::New("tls: failed to load certificate " + options.cert_file + ": " + ec.message());
  ctx.use_private_key(asio::buffer(*key), ssl::context::pem, ec);
  if (ec) return Error::New("tls: failed to load key " + options.key_file + ": " + ec.message());
  if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
    return Error::New("tls: private key does not match public key");
  }
  tls.emplace(std::move(ctx));
  return Error();
}

Error Server::Impl::Listen() {
  std::string addr = options.host + ":" + std::to_string(options.port);
  // Checked before the cast to 16 bits below, which would turn 65536 into 0 and so ask for any
  // free port.
  if (options.port < 0 || options.port > 65535) {
    return Error::New("listen tcp " + addr + ": address " + std::to_string(options.port) +
                      ": invalid port");
  }
  error_code ec;
  std::string host = options.host.empty() ? "0.0.0.0" : options.host;
  tcp::endpoint ep;
  // A literal address is tried first; only text that does not parse as one is looked up as a name,
  // and the first result is used.
  asio::ip::address ip = asio::ip::make_address(host, ec);
  if (!ec) {
    ep = tcp::endpoint(ip, static_cast<uint16_t>(options.port));
  } else {
    // Names are resolved once here, before serving: nothing runs on the loop yet.
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, std::to_string(options.port), ec);
    if (ec || results.empty()) {
      return Error::New("listen tcp " + addr + ": lookup " + host + ": " + ec.message());
    }
    ep = results.begin()->endpoint();
  }
  auto fail = [&](const char* op) {
    return Error::New("listen tcp " + addr + ": " + op + ": " + LowerFirst(ec.message()));
  };
  acceptor.open(ep.protocol(), ec);
  if (ec) return fail("socket");
  // Lets a restarted server bind its port while old connections to it still linger in the system.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  // Read back from the socket, since with port 0 the system picks the number.
  port = acceptor.local_endpoint(ec).port();
  return Error();
}

asio::awaitable<void> Server::Impl::AcceptLoop() {
  Impl* self = this;  // not owning: pending work must not keep the loop alive
  // The delay after a failed accept: 5 ms, then 10, 20 and so on, doubling up to 1000. One
  // successful accept sets it back to zero.
  std::chrono::milliseconds backoff(0);
  while (!stopping) {
    // Each socket gets a strand of its own, so the work of one connection never overlaps while
    // different connections can run on different threads.
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), kAwait);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
      // Out of descriptors and the like: wait a little and try again.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      // Closing the acceptor does not cut this wait short; the loop sees `stopping` when the timer
      // fires, at most a second later.
      asio::steady_timer t(accept_strand, backoff);
      co_await t.async_wait(kAwait);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    ServeConnection(self, std::move(socket));
  }
  error_code ignored;
  acceptor.close(ignored);
  {
    std::lock_guard<std::mutex> lock(mu);
    accept_closed = true;
  }
  CheckDone();
}

void Server::Impl::BeginShutdown() {
  // Set before the acceptor is closed, so the accept loop does not begin another round. Running
  // this function twice does no harm to the listener: closing it again changes nothing.
  stopping = true;
  Impl* self = this;  // not owning, as every handler queued on our own loop
  // The accept loop uses the acceptor on this strand, and an acceptor must not be used from two
  // threads at once, so the close is queued there.
  asio::post(accept_strand, [self] {
    error_code ignored;
    self->acceptor.close(ignored);
  });
  // The copied pointers keep each connection alive while CloseIfIdle is called without holding
  // `mu`, even if it leaves `conns` meanwhile.
  std::vector<std::shared_ptr<ConnBase>> snapshot;
  {
    std::lock_guard<std::mutex> lock(mu);
    snapshot.assign(conns.begin(), conns.end());
  }
  for (auto& c : snapshot) c->CloseIfIdle();
}

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Server::~Server() { Shutdown(); }

const ServerOptions& Server::options() const { return impl_->options; }

// Nothing is checked here, and the list is read only when Start binds the routes, so a route added
// later is not served.
void Server::AddRoute(std::string method, std::string path, Handler handler) {
  impl_->routes.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

void Server::SetRouteWrapper(RouteWrapper wrap) { impl_->route_wrapper = std::move(wrap); }
void Server::SetNotFoundWrapper(Middleware wrap) { impl_->not_found_wrapper = std::move(wrap); }

// Routes and TLS files are checked before the port is opened, so a bad setting is reported without
// a client ever reaching the listener. The thread that calls this becomes one of the loop threads
// until the stop is complete.
Error Server::Start(std::function<void()> before_accept) {
  Impl& s = *impl_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.running || s.done) return Error::New("http: server already started");
  }
  if (Error e = s.BindRoutes()) return e;
  if (Error e = s.LoadTls()) return e;
  if (Error e = s.Listen()) return e;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.running = true;
  }
  if (before_accept) before_accept();
  // This only queues the accept loop; it starts to run when a thread enters ioc.run below.
  asio::co_spawn(s.accept_strand, s.AcceptLoop(), asio::detached);
  if (s.stopping) s.BeginShutdown();

  auto run = [&s] {
    on_loop_thread = true;
    // Work put off to the round's end queues behind what is ready now.
    platform::LoopRound round([&s](std::function<void()> fn) { asio::defer(s.ioc, std::move(fn)); });
    s.ioc.run();
    on_loop_thread = false;
  };
  std::vector<std::thread> extra;
  // Counts from 1 because the calling thread runs the loop too: 4 threads means 3 extra, and 0 or
  // less still leaves one.
  for (int i = 1; i < std::max(1, s.options.threads); ++i) extra.emplace_back(run);
  run();
  for (auto& t : extra) t.join();
  {
    // `done` is set only after all loop threads have left the loop, so a waiting Shutdown is not
    // released while a handler still runs.
    std::lock_guard<std::mutex> lock(s.mu);
    s.running = false;
    s.done = true;
  }
  s.cv.notify_all();
  return Error();
}

void Server::Shutdown() {
  Impl& s = *impl_;
  bool running;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    running = s.running;
  }
  s.stopping = true;
  if (!running) return;  // Start sees the flag and stops at once
  s.BeginShutdown();
  // A loop thread that waited here would hold up the very loop whose end it waits for.
  if (on_loop_thread) return;
  std::unique_lock<std::mutex> lock(s.mu);
  // The condition is tested before sleeping, so a loop that has already ended does not leave the
  // caller waiting.
  s.cv.wait(lock, [&s] { return s.done; });
}

uint16_t Server::port() const { return impl_->port.load(); }

// This is the bare loop, not a strand: work started on it may run on any loop thread beside the
// handlers and must guard what it shares with them.
asio::any_io_executor Server::executor() { return impl_->ioc.get_executor(); }

}  // namespace platform::http
