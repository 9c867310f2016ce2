/*
 * Builds a Connection, starts its address source and, when asked to block, waits for a ready
 * server before returning it.
 */
#include "platform/rpc/dial.h"

#include "platform/core/context.h"
#include "platform/rpc/internal/client_conn.h"

namespace platform::rpc {

Result<std::shared_ptr<ClientConn>> Dial(const std::string& target, const DialOptions& options) {
  // Taken before Start, so time spent building the source uses up dial_timeout too.
  const auto limit = std::chrono::steady_clock::now() + options.dial_timeout;
  auto conn = std::make_shared<Connection>(target, options);
  if (Error err = conn->Start()) {
    return Error::Wrap(err, "failed to build resolver: " + err.Text());
  }
  if (options.block && !conn->WaitReady(limit)) return DeadlineExceededError();
  return std::shared_ptr<ClientConn>(std::move(conn));
}

}  // namespace platform::rpc
