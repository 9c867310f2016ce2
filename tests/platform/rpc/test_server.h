// A grpc++ server on loopback for the connection tests: a generic service
// that answers every unary call either with the request's bytes or with
// status Unavailable, and counts calls and client peers.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace grpc {
class Server;
}

namespace platform::rpc::testing {

class TestServer {
 public:
  enum class Mode { kEcho, kUnavailable };
  // Port 0: a free port.
  explicit TestServer(Mode mode = Mode::kEcho, int port = 0);
  ~TestServer();

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int calls() const { return calls_.load(); }
  std::set<std::string> peers() const;
  // Stops serving and closes every connection.
  void Stop();

  class Service;

 private:
  void Record(const std::string& peer);

  Mode mode_;
  int port_ = 0;
  std::atomic<int> calls_{0};
  mutable std::mutex mu_;
  std::set<std::string> peers_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
};

// One unary call on `channel`, waited for on this thread (at most 10 s).
grpc::Status CallOnce(const std::shared_ptr<grpc::Channel>& channel);

// A port nothing listens on (bound, then released).
int FreePort();

}  // namespace platform::rpc::testing
