// Opening a client connection to a target string.
//
//     DialOptions options;                       // waits up to 3 s for a ready server
//     options.keepalive_time = std::chrono::seconds(30);
//     auto conn = platform::rpc::Dial("direct:///10.0.0.1:8080,10.0.0.2:8080", options);
//     if (!conn) ... conn.error().Text() ...
//
// The target's scheme chooses the address source (platform/discovery/source.h):
// "direct", "dns", "ipv4", "ipv6", any scheme registered later, and otherwise
// the standard name forms (a bare host:port is looked up with dns). The
// connection keeps one HTTP/2 channel (no TLS) per address and chooses among
// the ready ones with the p2c_ewma picker; see conn.h for Pick and Done.
//
// DialOptions::source and ::credentials serve callers with their own address
// feed or TLS (the etcd client); the action service client uses neither.
//
// Errors: the source cannot be built (bad target, a list it refuses) ->
// "failed to build resolver: " and the source's error; with `block`, no
// server ready within `dial_timeout` -> "context deadline exceeded"
// (platform::IsDeadlineExceeded is true).
//
// Blocking: with `block` Dial waits on the calling thread; call it at start,
// never on an event-loop thread. Without it Dial returns at once.
//
// Lifetime: the connection stops its source and waits for its channels'
// watches to end when the last reference goes. Every PickedServer taken from
// it must have been released by then (a channel still held keeps its watch,
// and so the destructor, waiting).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/core/result.h"
#include "platform/discovery/source.h"
#include "platform/rpc/conn.h"

namespace grpc {
class ChannelCredentials;
}

namespace platform::rpc {

struct DialOptions {
  // Wait until at least one server connection is ready.
  bool block = true;
  // How long the blocking wait may take, counted from the start of Dial.
  std::chrono::milliseconds dial_timeout{3000};
  // Above zero: ping a server after this long without activity (raised to at
  // least 10 s); zero or less: no keepalive pings.
  std::chrono::nanoseconds keepalive_time{0};
  // Credentials of every server connection; null: HTTP/2 without TLS.
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  // Called each time a server becomes ready again after every server
  // connection had failed or been lost (not at the first ready server). It
  // runs on the thread of the process's call queue, which every call's
  // completion also needs, with no lock held: hand the work on, do not block
  // there.
  std::function<void()> on_ready_again;
  // Makes the address source instead of the target's scheme: for a caller
  // that feeds the connection its own addresses. `listener` outlives it.
  std::function<Result<std::unique_ptr<discovery::AddressSource>>(
      discovery::AddressListener& listener)>
      source;
};

Result<std::shared_ptr<ClientConn>> Dial(const std::string& target,
                                         const DialOptions& options = {});

}  // namespace platform::rpc
