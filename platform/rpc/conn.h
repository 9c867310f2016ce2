// A client connection to one target: the addresses behind the target, one
// HTTP/2 channel per address, and the picker that chooses a server per call.
//
// Use, once per call:
//     auto picked = co_await conn.Pick(ctx);          // a ready server, or an error
//     ... run the call on picked->channel ...
//     conn.Done(*picked, status_code, latency);        // exactly once per Pick
//
// Errors: Pick() returns a remote status (platform::Error::FromStatus) when no
// server can take the call: Unavailable (14) at once when every connection has
// failed or the address set is empty; while connections are still being made
// it waits for a ready server, bounded by the context's deadline and
// cancellation, and then returns the context's error.
//
// Thread-safety: every member may be called concurrently from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "platform/core/context.h"
#include "platform/core/result.h"

namespace grpc {
class Channel;
}

namespace platform::rpc {

// The server chosen for one call. Hand it back to Done() exactly once.
struct PickedServer {
  std::shared_ptr<grpc::Channel> channel;
  std::string address;          // host:port as dialled
  std::shared_ptr<void> token;  // the picker's own state for Done()
};

class ClientConn {
 public:
  virtual ~ClientConn() = default;
  // The target string the connection was opened with.
  virtual const std::string& Target() const = 0;
  // Chooses a ready server for one call.
  virtual boost::asio::awaitable<Result<PickedServer>> Pick(const Context& ctx) = 0;
  // How the call went: its gRPC status code (0 for success, 2 for an error
  // that is not a status) and its duration.
  virtual void Done(const PickedServer& picked, int code, std::chrono::nanoseconds latency) = 0;
};

}  // namespace platform::rpc
