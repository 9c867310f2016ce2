/*
 * Runs a small HTTPS server on one background thread, and builds the environment and JSON that its
 * tests need. Accept starts one Serve coroutine per connection, and each connection carries one
 * request: a plain GET is answered with the stored object, a watch stays open and sends the chunks
 * queued for it. The test's thread reaches the counters, records and object under a mutex, but
 * changes the open watches only by posting work to the server's thread, so the watch list has no
 * lock.
 */
#include "tests/platform/kube/fake_apiserver.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <list>
#include <mutex>
#include <thread>

namespace kubetest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so a client that goes away just ends its coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  return static_cast<bool>(f);
}

}  // namespace

TlsFiles::TlsFiles() {
  // The CAs come first because the leaves are signed with one of them. The chain stops at the
  // first failure and leaves ok_ false, which is why tests check ok() before using any path.
  ok_ = certs_.MakeCa("ca") && certs_.MakeCa("other-ca") &&
        certs_.MakeLeaf("server", "ca", "IP:127.0.0.1") &&
        certs_.MakeLeaf("wrong", "ca", "IP:10.9.9.9") &&
        WriteText(token_file(), std::string(kToken) + "\n");
}

struct FakeApiServer::Impl {
  // Lives in the frame of its Serve coroutine while the list holds only a pointer, so Serve has to
  // remove it before each return.
  struct Watch {
    explicit Watch(asio::any_io_executor ex) : wake(ex) {}
    std::deque<std::string> out;
    bool end = false;
    asio::steady_timer wake;
  };

  // Declared ahead of the acceptor, which is constructed from it.
  asio::io_context ioc{1};
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  mutable std::mutex mu;  // guards what the test reads and sets
  std::string object;
  int watches_started = 0;
  int reads = 0;
  std::vector<std::string> targets;
  std::vector<std::string> authorizations;

  std::list<Watch*> watches;  // only touched on the server's thread

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      // A coroutine per connection keeps an open watch from holding up later requests.
      asio::co_spawn(ioc, Serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> Serve(tcp::socket sock) {
    ssl::stream<tcp::socket> stream(std::move(sock), tls);
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    if (hec) co_return;  // e.g. the client refused our certificate
    beast::flat_buffer buf;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(64 << 10);
    auto [rec, rn] = co_await http::async_read(stream, buf, parser, kTuple);
    (void)rn;
    if (rec) co_return;
    const auto& req = parser.get();
    std::string target(req.target());
    bool watch = target.find("watch=true") != std::string::npos;
    std::string body;
    {
      // The lock covers only this block and no co_await, so it is not held while the coroutine is
      // suspended. The object is copied out, and a later SetObject cannot change an answer being
      // sent.
      std::lock_guard lock(mu);
      targets.push_back(target);
      authorizations.emplace_back(req[http::field::authorization]);
      if (watch) {
        ++watches_started;
      } else {
        ++reads;
        body = object;
      }
    }
    if (!watch) {
      http::response<http::string_body> res;
      if (body.empty()) {
        res.result(http::status::not_found);
        res.body() =
            R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"endpoints not found","reason":"NotFound","code":404})";
      } else {
        res.result(http::status::ok);
        res.body() = body;
      }
      res.set(http::field::content_type, "application/json");
      res.keep_alive(false);
      // Comes after the body is set, as it derives the Content-Length from it.
      res.prepare_payload();
      co_await http::async_write(stream, res, kTuple);
      co_return;
    }
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(head), kTuple);
    (void)wn;
    if (wec) co_return;
    Watch w(co_await asio::this_coro::executor);
    watches.push_back(&w);
    for (;;) {
      while (!w.out.empty()) {
        // A chunk is its size in hex, the bytes, and a line end: 3000 bytes go out under the size
        // "bb8". The text is kept in a local string because the buffer passed to the write does
        // not own it.
        std::string chunk = fmt::format("{:x}\r\n{}\r\n", w.out.front().size(), w.out.front());
        w.out.pop_front();
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(chunk), kTuple);
        (void)n;
        if (ec) {
          watches.remove(&w);
          co_return;
        }
      }
      // Looked at only once the queue is empty, so chunks queued before the end still go out ahead
      // of the closing zero chunk.
      if (w.end) {
        co_await asio::async_write(stream, asio::buffer(std::string_view("0\r\n\r\n")), kTuple);
        watches.remove(&w);
        co_return;
      }
      // The timer never expires by itself; it serves as a signal that cancel() raises. The wait's
      // result is ignored, and the loop looks at the queue and the flag again.
      w.wake.expires_at(asio::steady_timer::time_point::max());
      co_await w.wake.async_wait(kTuple);
    }
  }
};

FakeApiServer::FakeApiServer(const std::string& cert_file, const std::string& key_file)
    : impl_(std::make_unique<Impl>()) {
  impl_->tls.use_certificate_chain_file(cert_file);
  impl_->tls.use_private_key_file(key_file, ssl::context::pem);
  // Port 0 lets the system pick a free one. Binding and listening are done before the thread
  // starts, so port() is valid and clients can connect as soon as the constructor returns.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->ioc, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

FakeApiServer::~FakeApiServer() {
  // The thread must be joined before impl_ goes, as it runs on the io_context inside it.
  impl_->ioc.stop();
  impl_->thread.join();
}

int FakeApiServer::port() const { return impl_->acceptor.local_endpoint().port(); }

void FakeApiServer::SetObject(std::string json) {
  std::lock_guard lock(impl_->mu);
  impl_->object = std::move(json);
}

void FakeApiServer::SendWatch(std::string bytes) {
  // Posted handlers run in the order they were posted, so an EndWatches called after this takes
  // effect after it. The bytes go to the watches in the list when the handler runs, a copy for
  // each.
  asio::post(impl_->ioc, [this, bytes = std::move(bytes)] {
    for (Impl::Watch* w : impl_->watches) {
      w->out.push_back(bytes);
      w->wake.cancel();
    }
  });
}

void FakeApiServer::EndWatches() {
  asio::post(impl_->ioc, [this] {
    for (Impl::Watch* w : impl_->watches) {
      w->end = true;
      w->wake.cancel();
    }
  });
}

int FakeApiServer::watches_started() const {
  std::lock_guard lock(impl_->mu);
  return impl_->watches_started;
}

int FakeApiServer::reads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->reads;
}

// Returns a copy made under the lock, since the server's thread may append at any moment.
std::vector<std::string> FakeApiServer::targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}

std::vector<std::string> FakeApiServer::authorizations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->authorizations;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // had_ tells a variable that was unset from one that was set to an empty string, so that the
  // destructor restores the right one of the two.
  if (const char* v = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = v;
  }
  if (value.empty()) {
    unsetenv(name_.c_str());
  } else {
    setenv(name_.c_str(), value.c_str(), 1);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ClusterEnv::ClusterEnv(const TlsFiles& files, int p, const std::string& ca_file)
    : host("KUBERNETES_SERVICE_HOST", "127.0.0.1"),
      port("KUBERNETES_SERVICE_PORT", std::to_string(p)),
      token("ACTION_K8S_TOKEN_FILE", files.token_file()),
      ca("ACTION_K8S_CA_FILE", ca_file.empty() ? files.ca() : ca_file) {}

std::string EndpointsJson(const std::string& name, const std::string& rv,
                          const std::vector<std::string>& ready,
                          const std::vector<std::string>& not_ready, int port) {
  // Separates by testing whether anything was written yet, so no comma leads or trails. The
  // addresses go in without escaping and must be plain text.
  auto list = [](const std::vector<std::string>& ips) {
    std::string out;
    for (const auto& ip : ips) {
      if (!out.empty()) out += ",";
      out += fmt::format(R"({{"ip":"{}","targetRef":{{"kind":"Pod","name":"p-{}"}}}})", ip, ip);
    }
    return out;
  };
  std::string subset = fmt::format(R"("addresses":[{}])", list(ready));
  if (!not_ready.empty()) subset += fmt::format(R"(,"notReadyAddresses":[{}])", list(not_ready));
  if (port != 0)
    subset += fmt::format(R"(,"ports":[{{"name":"grpc","port":{},"protocol":"TCP"}}])", port);
  // In the format text a doubled brace stands for one literal brace, so [{{{}}}] becomes the
  // subset's members inside [{ and }].
  return fmt::format(
      R"({{"kind":"Endpoints","apiVersion":"v1","metadata":{{"name":"{}","namespace":"prod","resourceVersion":"{}"}},"subsets":[{{{}}}]}})",
      name, rv, subset);
}

std::string WatchLine(const std::string& type, const std::string& object) {
  // The object is pasted in as it is: it must already be JSON and hold no newline, which would end
  // the line early.
  return fmt::format(R"({{"type":"{}","object":{}}})", type, object) + "\n";
}

}  // namespace kubetest
