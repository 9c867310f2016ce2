// How a client connection is opened: one factory, set once by the connection
// library at start, so the call chain and the client are written against
// ClientConn alone.
//
// Errors: the dialer returns the opening error as text the client reports
// inside its own "rpc dial: ..." message: "context deadline exceeded" when
// the opening limit passed before a server was ready, "failed to build
// resolver: ..." when the target's addresses cannot be found.
//
// Thread-safety: SetDialer before the first Dial; Dial from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/rpc/conn.h"

namespace platform::rpc {

struct DialOptions {
  // false: wait until a server connection is ready, at most until `deadline`.
  bool non_block = false;
  Context::Clock::time_point deadline;
  // Keepalive ping interval; zero: none.
  std::chrono::nanoseconds keepalive_time{0};
};

using Dialer = std::function<Result<std::shared_ptr<ClientConn>>(const std::string& target,
                                                                 const DialOptions& options)>;

void SetDialer(Dialer dialer);
bool HasDialer();
// Opens a connection with the dialer set; an error when none is.
Result<std::shared_ptr<ClientConn>> Dial(const std::string& target, const DialOptions& options);

}  // namespace platform::rpc
