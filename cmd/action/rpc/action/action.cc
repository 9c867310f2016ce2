/*
 * Sends typed action operations through one shared rpc client, and builds that client from
 * settings. An operation pairs its request with an empty answer in a Messages object, through
 * which the call chain encodes, decodes and prints both with the codec. NewAction runs once before
 * any of that: it picks a target with BuildTarget, dials it and hands the connection to
 * defaultAction, stopping at the first step that fails.
 */
#include "cmd/action/rpc/action/action.h"

#include "cmd/action/rpc/action/codec.h"
#include "platform/binding/bind.h"
#include "platform/etcd/auth.h"
#include "platform/etcd/source.h"
#include "platform/rpc/dial.h"

namespace actionclient {
namespace {

// One call's request and answer as the call chain sees them.
template <class Req, class Ans>
class Messages final : public platform::rpc::UnaryMessages {
 public:
  // Holds references only, so the request and the answer must outlive this object. In Call the
  // answer lives in the coroutine's own frame, while the request stays the caller's.
  Messages(const Req& req, Ans& ans) : req_(req), ans_(ans) {}
  platform::Result<std::string> EncodeRequest() const override { return Encode(req_); }
  platform::Error DecodeAnswer(std::string_view bytes) override {
    // Decodes into a separate value first, so a failed decode leaves ans_ as it was.
    platform::Result<Ans> got = Decode<Ans>(bytes);
    if (!got) return got.error();
    ans_ = std::move(*got);
    return {};
  }
  std::string RequestText() const override { return TextForm(req_); }
  std::string AnswerText() const override { return TextForm(ans_); }

 private:
  const Req& req_;
  Ans& ans_;
};

// A coroutine with reference parameters: its frame keeps the references, not copies. The client,
// the context and the request must therefore stay alive until the awaited call has finished.
template <class Ans, class Req>
Answer<Ans> Call(const platform::rpc::Client& client, const platform::Context& ctx,
                 const char* path, const Req& in) {
  Ans out;
  Messages<Req, Ans> m(in, out);
  platform::Error err = co_await client.Invoke(ctx, path, m);
  if (err) co_return err;
  co_return out;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    out += parts[i];
  }
  return out;
}

}  // namespace

// Not a coroutine itself: it returns Call's awaitable, which refers to *client_, so the client has
// to outlive the await. The other operations work the same way.
Answer<Response> defaultAction::Ping(const platform::Context& ctx, const Request& in) {
  return Call<Response>(*client_, ctx, kPingPath, in);
}
Answer<AddActionLogResponse> defaultAction::AddActionLog(const platform::Context& ctx,
                                                         const AddActionLogRequest& in) {
  return Call<AddActionLogResponse>(*client_, ctx, kAddActionLogPath, in);
}
Answer<GetActionLogByIpResponse> defaultAction::GetActionLogByIp(
    const platform::Context& ctx, const GetActionLogByIpRequest& in) {
  return Call<GetActionLogByIpResponse>(*client_, ctx, kGetActionLogByIpPath, in);
}
Answer<GetActionsByConditionsResponse> defaultAction::GetActionsByConditions(
    const platform::Context& ctx, const GetActionsByConditionsRequest& in) {
  return Call<GetActionsByConditionsResponse>(*client_, ctx, kGetActionsByConditionsPath, in);
}
Answer<UpdateActionLogResponse> defaultAction::UpdateActionLog(const platform::Context& ctx,
                                                               const UpdateActionLogRequest& in) {
  return Call<UpdateActionLogResponse>(*client_, ctx, kUpdateActionLogPath, in);
}

platform::Result<std::string> BuildTarget(const ClientSettings& s) {
  if (!s.Endpoints.empty()) return "direct:///" + Join(s.Endpoints);
  if (!s.Target.empty()) return s.Target;
  const EtcdSettings& e = s.Etcd;
  if (e.Hosts.empty()) return platform::Error::New("empty etcd hosts");
  if (e.Key.empty()) return platform::Error::New("empty etcd key");
  // The target string carries only hosts and key, so the account and TLS settings have to be
  // registered separately, before the target is dialled.
  if (platform::Error err =
          platform::etcd::RegisterCluster({e.Hosts, e.User, e.Pass, e.CertFile, e.CertKeyFile,
                                           e.CACertFile, e.InsecureSkipVerify})) {
    return err;
  }
  return "etcd://" + Join(e.Hosts) + "/" + e.Key;
}

std::string DialErrorText(const std::string& target, const std::string& error) {
  std::string label = target;
  if (error == platform::kDeadlineExceeded) {
    size_t slash = target.rfind('/');
    if (slash != std::string::npos && slash != 0 && slash + 1 != target.size()) {
      label = target.substr(slash + 1);
    }
  }
  return "rpc dial: " + target + ", error: " + error + ", make sure rpc service " +
         platform::binding::Quote(label) + " is already started";
}

platform::Result<std::shared_ptr<Action>> NewAction(const ClientSettings& s) {
  platform::rpc::InstallLibraryLogs();
  platform::etcd::RegisterDiscoverySchemes();
  platform::rpc::ClientOptions options;
  // App and Token count only as a pair; with one of them empty neither is set.
  if (!s.App.empty() && !s.Token.empty()) {
    options.app = s.App;
    options.token = s.Token;
  }
  // A negative Timeout is passed on as 0.
  options.timeout = std::chrono::milliseconds(s.Timeout > 0 ? s.Timeout : 0);
  options.middlewares = s.Middlewares;

  platform::Result<std::string> target = BuildTarget(s);
  if (!target) return target.error();

  platform::rpc::DialOptions dial;
  dial.block = !s.NonBlock;
  dial.dial_timeout = kDialTimeout;
  dial.keepalive_time = s.KeepaliveTime;
  auto conn = platform::rpc::Dial(*target, dial);
  if (!conn) return platform::Error::New(DialErrorText(*target, conn.error().Text()));

  auto client = std::make_shared<const platform::rpc::Client>(std::move(*conn), options);
  return std::shared_ptr<Action>(std::make_shared<defaultAction>(std::move(client)));
}

}  // namespace actionclient
