// A minimal blocking HTTP/1.1 client and a server runner for the tests of
// the HTTP layer. Loopback only. Every socket operation has a time limit
// (it runs asynchronously on the connection's own loop, cancelled when its
// time is up), so a faulty server fails a test instead of hanging it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/server.h"

namespace platform::http::testing {

struct RawResponse {
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;

  // First value of a header, compared without case; nullopt when absent.
  std::optional<std::string> Get(const std::string& name) const;
};

class RawConn {
 public:
  // Connects to 127.0.0.1:port; with `tls`, over TLS without verifying the
  // peer. `limit`: the longest any one operation on the connection may take.
  static std::unique_ptr<RawConn> Dial(uint16_t port, bool tls = false,
                                       std::chrono::milliseconds limit = kOperationLimit);
  ~RawConn();

  bool Send(const std::string& bytes);
  // Reads one response; `head` when it answers a HEAD request.
  std::optional<RawResponse> Read(bool head = false);
  // Reads exactly "HTTP/1.1 100 Continue\r\n\r\n"-like interim response head.
  std::optional<std::string> ReadLine();
  // True when the peer closes the connection (or resets it) before `limit`.
  bool WaitClosed(std::chrono::milliseconds limit);

  // The longest any one connect, handshake, send or receive may take unless
  // Dial is told otherwise; a reading call fails when a receive runs out.
  static constexpr std::chrono::milliseconds kOperationLimit{10'000};

 private:
  using Clock = std::chrono::steady_clock;
  RawConn() = default;
  // Runs the asynchronous operation `start` begins until it completes or
  // `deadline` passes; then it is cancelled and fails with timed_out.
  template <class Start>
  size_t RunUntil(Start start, Clock::time_point deadline, boost::system::error_code& ec);
  size_t ReadSome(char* buf, size_t n, Clock::time_point deadline, boost::system::error_code& ec);
  bool Fill(boost::system::error_code& ec) { return Fill(Clock::now() + limit_, ec); }
  bool Fill(Clock::time_point deadline, boost::system::error_code& ec);

  boost::asio::io_context ioc_;
  std::unique_ptr<boost::asio::ssl::context> tls_ctx_;
  std::unique_ptr<boost::asio::ip::tcp::socket> sock_;
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
  std::string in_;
  std::chrono::milliseconds limit_ = kOperationLimit;
  boost::system::error_code ended_;  // how the stream ended, once it has
};

// A server serving on its own thread. Start() returns once the port is bound.
class RunningServer {
 public:
  explicit RunningServer(std::unique_ptr<Server> server) : server_(std::move(server)) {}
  ~RunningServer() { Stop(); }

  // Starts serving; returns the start error, if any, when Start failed.
  Error Start();
  // Graceful stop; returns what Start returned.
  Error Stop();
  // True when Start has returned.
  bool Returned(std::chrono::milliseconds wait);
  Server& server() { return *server_; }
  uint16_t port() const { return server_->port(); }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::future<Error> result_;
  std::optional<Error> final_;
};

// A GET with Host header, optional extra header lines (each ending in \r\n).
std::string GetRequest(const std::string& target, const std::string& extra = "",
                       const std::string& method = "GET");

}  // namespace platform::http::testing
