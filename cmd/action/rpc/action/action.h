// The action service client: the interface `Action` with one awaitable
// operation per method of the contract, its implementation `defaultAction`
// over the call chain, and `NewAction`, which builds it from the ActionRpc
// settings.
//
// Errors: an operation returns the answer or an Error, never both: a remote
// status (the server's own, or the transport's: DeadlineExceeded "context
// deadline exceeded", Canceled "context canceled", Unavailable, Internal for
// a request or answer that cannot be encoded or decoded, ResourceExhausted
// for an answer above 4 MiB), or the plain "circuit breaker is open".
// NewAction's errors are fatal at start.
//
// Thread-safety: every operation may run concurrently from any coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cmd/action/rpc/action/messages.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/rpc/call.h"

namespace actionclient {

// Full method paths of the contract.
inline constexpr const char* kPingPath = "/action.Action/Ping";
inline constexpr const char* kAddActionLogPath = "/action.Action/AddActionLog";
inline constexpr const char* kGetActionLogByIpPath = "/action.Action/GetActionLogByIp";
inline constexpr const char* kGetActionsByConditionsPath = "/action.Action/GetActionsByConditions";
inline constexpr const char* kUpdateActionLogPath = "/action.Action/UpdateActionLog";

template <class T>
using Answer = boost::asio::awaitable<platform::Result<T>>;

class Action {
 public:
  virtual ~Action() = default;
  virtual Answer<Response> Ping(const platform::Context& ctx, const Request& in) = 0;
  virtual Answer<AddActionLogResponse> AddActionLog(const platform::Context& ctx,
                                                    const AddActionLogRequest& in) = 0;
  virtual Answer<GetActionLogByIpResponse> GetActionLogByIp(const platform::Context& ctx,
                                                            const GetActionLogByIpRequest& in) = 0;
  virtual Answer<GetActionsByConditionsResponse> GetActionsByConditions(
      const platform::Context& ctx, const GetActionsByConditionsRequest& in) = 0;
  virtual Answer<UpdateActionLogResponse> UpdateActionLog(const platform::Context& ctx,
                                                          const UpdateActionLogRequest& in) = 0;
};

// Each operation makes a fresh answer and invokes its method on the client;
// nothing of its own beyond that.
class defaultAction final : public Action {
 public:
  explicit defaultAction(std::shared_ptr<const platform::rpc::Client> client)
      : client_(std::move(client)) {}

  Answer<Response> Ping(const platform::Context& ctx, const Request& in) override;
  Answer<AddActionLogResponse> AddActionLog(const platform::Context& ctx,
                                            const AddActionLogRequest& in) override;
  Answer<GetActionLogByIpResponse> GetActionLogByIp(const platform::Context& ctx,
                                                    const GetActionLogByIpRequest& in) override;
  Answer<GetActionsByConditionsResponse> GetActionsByConditions(
      const platform::Context& ctx, const GetActionsByConditionsRequest& in) override;
  Answer<UpdateActionLogResponse> UpdateActionLog(const platform::Context& ctx,
                                                  const UpdateActionLogRequest& in) override;

  const platform::rpc::Client& client() const { return *client_; }

 private:
  std::shared_ptr<const platform::rpc::Client> client_;
};

// The ActionRpc settings the client reads (the configuration record is
// copied into this by the service's start-up).
struct EtcdSettings {
  std::vector<std::string> Hosts;
  std::string Key;
  std::string User;
  std::string Pass;
  std::string CertFile;
  std::string CertKeyFile;
  std::string CACertFile;
  bool InsecureSkipVerify = false;
};

struct ClientSettings {
  EtcdSettings Etcd;
  std::vector<std::string> Endpoints;
  std::string Target;
  std::string App;
  std::string Token;
  bool NonBlock = false;
  int64_t Timeout = 2000;  // milliseconds
  std::chrono::nanoseconds KeepaliveTime{0};
  platform::rpc::ClientMiddlewares Middlewares;
};

// The opening limit of NewAction.
inline constexpr auto kDialTimeout = std::chrono::seconds(3);

// The target string of the settings: Endpoints as "direct:///a,b", else
// Target as written, else "etcd://hosts/key" (registering the etcd account
// and TLS for those hosts). Errors: "empty etcd hosts", "empty etcd key", or
// the certificate and CA files' errors.
platform::Result<std::string> BuildTarget(const ClientSettings& s);

// "rpc dial: %s, error: %s, make sure rpc service %q is already started",
// with the label rules of an opening failure.
std::string DialErrorText(const std::string& target, const std::string& error);

// Builds the client: target, connection (waiting up to 3 s for a ready
// server unless NonBlock), call chain.
platform::Result<std::shared_ptr<Action>> NewAction(const ClientSettings& s);

}  // namespace actionclient
