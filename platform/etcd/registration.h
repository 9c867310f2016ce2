// A server's own entry in etcd, for discovery by its callers: the key
// "<key>/<lease id>" holding the server's address, on a lease kept alive
// over a stream. When the lease is lost (etcd restarted without its data, a
// network cut longer than the time to live) a new lease is granted and the
// key is put again. Stop() revokes the lease, so the key goes at once and
// callers move away before the server stops accepting.
//
//     auto reg = Registration::Start({{"127.0.0.1:2379"}, "action.rpc", "10.0.0.5:8080"});
//     ...
//     (*reg)->Stop(std::chrono::seconds(1));
//
// Errors: Start fails when the cluster cannot be reached (the client's
// errors) or the first registration is refused; later failures are logged
// and retried every second.
// Threads: the work runs on the cluster client's thread. Start and Stop
// block the calling thread: call them at start and stop, never on an event
// loop thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/result.h"

namespace platform::etcd {

struct RegistrationOptions {
  std::vector<std::string> hosts;  // the cluster's endpoints
  std::string key;                 // the key the callers watch (without "/")
  std::string value;               // the address the callers dial
  std::chrono::seconds ttl{10};    // of the lease
};

class Registration {
 public:
  static Result<std::unique_ptr<Registration>> Start(RegistrationOptions options);
  ~Registration();

  // The key as last put ("<key>/<lease id>").
  std::string Key() const;
  // Revokes the lease and ends the keep-alive, waiting at most `limit` for
  // etcd to confirm. Idempotent; the destructor calls it with no wait.
  void Stop(std::chrono::milliseconds limit);

  struct State;

 private:
  explicit Registration(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace platform::etcd
