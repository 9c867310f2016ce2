/*
 * Runs etcd calls, watches and lease renewals over one balanced connection per cluster, shared by
 * the whole process. Client::ForEndpoints finds or makes the client for a set of hosts; making one
 * dials, signs in if an account is registered, checks the server version and then starts a loop
 * that follows the member list. Each client has its own thread and event loop. Unary calls go
 * through Call, which attaches the token and signs in again once if it is refused; streams take
 * the token when they open and report a refused one through a hook.
 */
#include "platform/etcd/client.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/core/text.h"
#include "platform/etcd/auth.h"
#include "platform/etcd/etcd.grpc.pb.h"
#include "platform/etcd/internal/bidi.h"
#include "platform/log/log.h"
#include "platform/rpc/call.h"
#include "platform/rpc/dial.h"

namespace platform::etcd {
namespace {

namespace asio = boost::asio;
namespace pb = etcdserverpb;

constexpr char kRangePath[] = "/etcdserverpb.KV/Range";
constexpr char kPutPath[] = "/etcdserverpb.KV/Put";
constexpr char kDeleteRangePath[] = "/etcdserverpb.KV/DeleteRange";
constexpr char kLeaseGrantPath[] = "/etcdserverpb.Lease/LeaseGrant";
constexpr char kLeaseRevokePath[] = "/etcdserverpb.Lease/LeaseRevoke";
constexpr char kAuthenticatePath[] = "/etcdserverpb.Auth/Authenticate";
constexpr char kStatusPath[] = "/etcdserverpb.Maintenance/Status";
constexpr char kMemberListPath[] = "/etcdserverpb.Cluster/MemberList";

// How long one sign-in, version check or member list read may take.
constexpr std::chrono::seconds kHousekeepingTimeout{5};

constexpr int kUnauthenticated = 16;

// One unary call's protobuf messages as the call path sees them. The text
// forms name the type only: requests may carry the account's password.
template <class Req, class Resp>
class ProtoMessages final : public rpc::UnaryMessages {
 public:
  // Keeps references only, so the request and the response must outlive the call they are used in.
  ProtoMessages(const Req& req, Resp& resp) : req_(req), resp_(resp) {}
  Result<std::string> EncodeRequest() const override {
    std::string out;
    if (!req_.SerializeToString(&out)) return Error::New("cannot encode " + req_.GetTypeName());
    return out;
  }
  Error DecodeAnswer(std::string_view bytes) override {
    if (!resp_.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      // A failed parse can leave some fields filled; clearing them keeps a half-read answer from
      // being used.
      resp_.Clear();
      return Error::New("cannot parse " + resp_.GetTypeName());
    }
    return {};
  }
  std::string RequestText() const override { return req_.GetTypeName(); }
  std::string AnswerText() const override { return resp_.GetTypeName(); }

 private:
  const Req& req_;
  Resp& resp_;
};

// Both the code and the text must match, so another refusal with code 16, such as a wrong
// password, does not set off a new sign-in.
bool IsInvalidToken(const Error& err) {
  const RemoteStatus* st = err.Status();
  return st != nullptr && st->code == kUnauthenticated &&
         st->message.find("invalid auth token") != std::string::npos;
}

// For the reader, a stream that ended with an OK status has still ended, so it becomes
// kWatchClosed; the result is an error in either case.
Error StatusError(const grpc::Status& status) {
  if (status.ok()) return Error::New(kWatchClosed);
  return Error::FromStatus({static_cast<int>(status.error_code()), status.error_message(), {}});
}

// The connection's address source: the configured endpoints at first, then
// the member list's client addresses.
class MemberFeed {
 public:
  // `listener` null: the connection is going, nothing more is handed over.
  void Attach(discovery::AddressListener* listener) {
    std::lock_guard lock(mu_);
    if (listener != nullptr) {
      publisher_.emplace(*listener);
    } else {
      publisher_.reset();
    }
  }
  Error Publish(std::vector<std::string> addresses) {
    // The lock is held while the listener is called, so Attach(nullptr) waits for a running
    // Publish and the listener is not touched once it returns. Without a listener the set is
    // dropped and success returned.
    std::lock_guard lock(mu_);
    if (!publisher_) return {};
    return publisher_->Publish(std::move(addresses));
  }

 private:
  std::mutex mu_;
  std::optional<discovery::AddressPublisher> publisher_;
};

// Ties the listener's use to the connection's life: the connection owns the source, and destroying
// it detaches the feed. The feed is shared with ClientImpl, which may still publish afterwards.
class MemberSource final : public discovery::AddressSource {
 public:
  explicit MemberSource(std::shared_ptr<MemberFeed> feed) : feed_(std::move(feed)) {}
  ~MemberSource() override { feed_->Attach(nullptr); }

 private:
  std::shared_ptr<MemberFeed> feed_;
};

std::shared_ptr<grpc::ChannelCredentials> Credentials(const EtcdTls& tls) {
  // The ordinary SSL credentials cover the verified case. They have no switch to leave the server
  // certificate unchecked, so the other case needs the experimental TLS options, with the same PEM
  // texts served from memory.
  if (!tls.insecure_skip_verify) {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = tls.ca_pem;
    o.pem_private_key = tls.key_pem;
    o.pem_cert_chain = tls.cert_pem;
    return grpc::SslCredentials(o);
  }
  namespace gx = grpc::experimental;
  auto provider = std::make_shared<gx::StaticDataCertificateProvider>(
      tls.ca_pem, std::vector<gx::IdentityKeyCertPair>{{tls.key_pem, tls.cert_pem}});
  gx::TlsChannelCredentialsOptions o;
  o.set_certificate_provider(provider);
  o.watch_root_certs();
  o.watch_identity_key_cert_pairs();
  o.set_verify_server_certs(false);
  o.set_check_call_host(false);
  o.set_certificate_verifier(std::make_shared<gx::NoOpCertificateVerifier>());
  return gx::TlsCredentials(o);
}

// "http://127.0.0.1:2379" -> "127.0.0.1:2379".
std::string HostOfUrl(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return std::string(Trim(url, "/"));
}

class ClientImpl;

// Turns etcd's watch answers into WatchBatch values. The stream is cancelled when this object
// goes, so dropping it is enough to end the watch.
class WatchStreamImpl final : public WatchStream {
 public:
  using Stream = internal::BidiStream<pb::WatchRequest, pb::WatchResponse>;
  WatchStreamImpl(std::shared_ptr<Stream> stream, std::function<void()> on_invalid_token)
      : stream_(std::move(stream)), on_invalid_token_(std::move(on_invalid_token)) {}
  ~WatchStreamImpl() override { stream_->Cancel(); }

  asio::awaitable<Result<WatchBatch>> Next() override {
    // No message means the stream is over; only Finish then tells why.
    std::optional<pb::WatchResponse> got = co_await stream_->Read();
    if (!got) {
      grpc::Status status = co_await stream_->Finish();
      Error err = StatusError(status);
      // The hook only renews the token for later use. This stream still ends with the error, and
      // the caller has to open a new one.
      if (IsInvalidToken(err) && on_invalid_token_) on_invalid_token_();
      co_return err;
    }
    WatchBatch batch;
    batch.revision = got->header().revision();
    batch.created = got->created();
    batch.canceled = got->canceled();
    batch.compact_revision = got->compact_revision();
    batch.cancel_reason = got->cancel_reason();
    for (const pb::Event& e : got->events()) {
      WatchEvent event;
      event.type =
          e.type() == pb::Event::DELETE ? WatchEvent::Type::kDelete : WatchEvent::Type::kPut;
      event.kv.key = e.kv().key();
      event.kv.value = e.kv().value();
      event.kv.mod_revision = e.kv().mod_revision();
      event.kv.lease = e.kv().lease();
      batch.events.push_back(std::move(event));
    }
    co_return batch;
  }
  void Cancel() override { stream_->Cancel(); }

 private:
  std::shared_ptr<Stream> stream_;
  std::function<void()> on_invalid_token_;
};

// Renews leases over one stream, one request and one answer at a time. The answer's lease id is
// not compared, so a Renew must finish before the next one starts.
class KeepAliveStreamImpl final : public KeepAliveStream {
 public:
  using Stream = internal::BidiStream<pb::LeaseKeepAliveRequest, pb::LeaseKeepAliveResponse>;
  KeepAliveStreamImpl(std::shared_ptr<Stream> stream, std::function<void()> on_invalid_token)
      : stream_(std::move(stream)), on_invalid_token_(std::move(on_invalid_token)) {}
  ~KeepAliveStreamImpl() override { stream_->Cancel(); }

  asio::awaitable<Result<int64_t>> Renew(int64_t lease) override {
    pb::LeaseKeepAliveRequest req;
    req.set_id(lease);
    std::optional<pb::LeaseKeepAliveResponse> got;
    if (co_await stream_->Write(std::move(req))) got = co_await stream_->Read();
    if (!got) {
      // After a failed write or read the stream is given up. Cancelling first means the wait for
      // the final status does not depend on the server closing its side.
      stream_->Cancel();
      Error err = StatusError(co_await stream_->Finish());
      if (IsInvalidToken(err) && on_invalid_token_) on_invalid_token_();
      co_return err;
    }
    // Passed on as the server sent it; zero or less is not turned into an error here.
    co_return got->ttl();
  }
  void Cancel() override { stream_->Cancel(); }

 private:
  std::shared_ptr<Stream> stream_;
  std::function<void()> on_invalid_token_;
};

// One cluster's client. Its loop runs on a single thread of its own, which carries the sign-ins,
// the member refresh and the reconnect callbacks. It must be held by a shared_ptr, since the hooks
// and listener handles take weak pointers to it.
class ClientImpl final : public Client, public std::enable_shared_from_this<ClientImpl> {
 public:
  explicit ClientImpl(std::vector<std::string> endpoints)
      : endpoints_(std::move(endpoints)),
        cluster_id_(EtcdClusterId(endpoints_)),
        work_(asio::make_work_guard(io_)),
        feed_(std::make_shared<MemberFeed>()) {
    // Started in the body, when every member is already built. The work guard keeps run() from
    // returning while the loop has nothing to do.
    thread_ = std::thread([this] { io_.run(); });
  }

  ~ClientImpl() override {
    timer_.reset();
    rpc_.reset();
    conn_.reset();
    work_.reset();
    // Makes run() return without waiting for queued work; the join must follow, because destroying
    // a std::thread that is still joinable ends the process.
    io_.stop();
    thread_.join();
  }

  // Connects, signs in and checks the version; blocks the calling thread.
  Error Connect() {
    rpc::DialOptions dial;
    dial.block = true;
    dial.dial_timeout = kDialTimeout;
    if (auto tls = FindEtcdTls(cluster_id_)) dial.credentials = Credentials(*tls);
    dial.source = [feed = feed_, endpoints = endpoints_](discovery::AddressListener& listener)
        -> Result<std::unique_ptr<discovery::AddressSource>> {
      // The listener is attached before the publish, as a Publish without one is dropped silently.
      // If the publish fails, destroying `source` detaches the listener again.
      feed->Attach(&listener);
      auto source = std::make_unique<MemberSource>(feed);
      if (Error err = feed->Publish(endpoints)) return err;
      return std::unique_ptr<discovery::AddressSource>(std::move(source));
    };
    // The connection outlives nothing of ours: `this` owns it.
    dial.on_ready_again = [this] { asio::post(io_, [this] { NotifyReconnect(); }); };
    auto conn = rpc::Dial("direct:///" + cluster_id_, dial);
    if (!conn) return conn.error();
    rpc::ClientOptions options;
    options.timeout = std::chrono::milliseconds(0);
    options.middlewares = {false, false, false, false, false};
    conn_ = std::move(*conn);
    rpc_ = std::make_unique<rpc::Client>(conn_, options);

    // Read once: an account registered later does not reach this client. Signing in comes before
    // the version check so that the check already carries the token.
    account_ = FindEtcdAccount(cluster_id_);
    if (account_) {
      if (Error err = RunSync(Authenticate())) return err;
    }
    auto version = RunSync(Version(Context::Background().WithTimeout(kHousekeepingTimeout)));
    if (!version) return version.error();
    if (!VersionAtLeast32(*version)) return Error::New(kOldCluster);
    // The timer must exist before RefreshMembers is spawned, since the loop uses it at once. Both
    // come last, so a Connect that fails starts no loop.
    timer_ = std::make_unique<asio::steady_timer>(io_);
    asio::co_spawn(io_, RefreshMembers(), asio::detached);
    return {};
  }

  const std::string& ClusterId() const override { return cluster_id_; }
  asio::any_io_executor Executor() const override { return io_.get_executor(); }

  asio::awaitable<Result<RangeResult>> RangePrefix(const Context& ctx,
                                                   std::string prefix) override {
    pb::RangeRequest req;
    // Computed before the next line moves `prefix` away.
    req.set_range_end(PrefixRangeEnd(prefix));
    req.set_key(std::move(prefix));
    auto got = co_await Call<pb::RangeResponse>(ctx, kRangePath, req);
    if (!got) co_return got.error();
    RangeResult out;
    // The store's revision at the time of the read. A watch started at this value plus one misses
    // no change made in between.
    out.revision = got->header().revision();
    for (const pb::KeyValue& kv : got->kvs()) {
      out.kvs.push_back({kv.key(), kv.value(), kv.mod_revision(), kv.lease()});
    }
    co_return out;
  }

  asio::awaitable<Result<int64_t>> Put(const Context& ctx, std::string key, std::string value,
                                       int64_t lease) override {
    pb::PutRequest req;
    req.set_key(std::move(key));
    req.set_value(std::move(value));
    // Lease 0 attaches the key to no lease.
    req.set_lease(lease);
    auto got = co_await Call<pb::PutResponse>(ctx, kPutPath, req);
    if (!got) co_return got.error();
    co_return got->header().revision();
  }

  asio::awaitable<Result<int64_t>> Delete(const Context& ctx, std::string key) override {
    pb::DeleteRangeRequest req;
    // Without a range end the request names exactly this key, so the count returned is 0 or 1.
    req.set_key(std::move(key));
    auto got = co_await Call<pb::DeleteRangeResponse>(ctx, kDeleteRangePath, req);
    if (!got) co_return got.error();
    co_return got->deleted();
  }

  asio::awaitable<Result<int64_t>> LeaseGrant(const Context& ctx,
                                              std::chrono::seconds ttl) override {
    pb::LeaseGrantRequest req;
    req.set_ttl(ttl.count());
    auto got = co_await Call<pb::LeaseGrantResponse>(ctx, kLeaseGrantPath, req);
    if (!got) co_return got.error();
    // The grant answer has an error field of its own, which can be set although the call itself
    // succeeded.
    if (!got->error().empty()) co_return Error::New("etcd lease grant: " + got->error());
    co_return got->id();
  }

  asio::awaitable<Error> LeaseRevoke(const Context& ctx, int64_t lease) override {
    pb::LeaseRevokeRequest req;
    req.set_id(lease);
    auto got = co_await Call<pb::LeaseRevokeResponse>(ctx, kLeaseRevokePath, req);
    co_return got ? Error() : got.error();
  }

  asio::awaitable<Result<std::string>> Version(const Context& ctx) override {
    // The temporary request lives until the whole co_await expression ends, so the references held
    // during the call stay valid. The answer is the version of the one server that was picked, not
    // of the whole cluster.
    auto got = co_await Call<pb::StatusResponse>(ctx, kStatusPath, pb::StatusRequest());
    if (!got) co_return got.error();
    co_return got->version();
  }

  asio::awaitable<Result<std::unique_ptr<WatchStream>>> WatchPrefix(
      const Context& ctx, std::string prefix, int64_t start_revision) override {
    // `ctx` bounds only the choice of a channel. The stream does not receive it and runs until it
    // fails, is cancelled or is destroyed.
    auto channel = co_await PickChannel(ctx);
    if (!channel) co_return channel.error();
    auto stub = pb::Watch::NewStub(*channel);
    // Taken once for the life of the stream; a token renewed later reaches only streams opened
    // after that.
    const std::string token = Token();
    auto stream = WatchStreamImpl::Stream::Start(
        [&](grpc::ClientContext* c) {
          if (!token.empty()) c->AddMetadata("token", token);
          // Refuse to watch through a member cut off from the leader: it
          // would never deliver a change.
          c->AddMetadata("hasleader", "true");
        },
        [&](grpc::ClientContext* c,
            grpc::ClientBidiReactor<pb::WatchRequest, pb::WatchResponse>* r) {
          stub->async()->Watch(c, r);
        });
    pb::WatchRequest req;
    pb::WatchCreateRequest* create = req.mutable_create_request();
    create->set_range_end(PrefixRangeEnd(prefix));
    create->set_key(std::move(prefix));
    // Zero starts with changes made from now on; another value replays from that revision, as long
    // as it has not been compacted.
    create->set_start_revision(start_revision);
    auto impl = std::make_unique<WatchStreamImpl>(stream, InvalidTokenHook());
    // A successful write does not yet mean the watch exists. The server's confirmation arrives
    // through Next as a batch with `created` set.
    if (!co_await stream->Write(std::move(req))) {
      stream->Cancel();
      co_return StatusError(co_await stream->Finish());
    }
    co_return std::unique_ptr<WatchStream>(std::move(impl));
  }

  asio::awaitable<Result<std::unique_ptr<KeepAliveStream>>> KeepAlive(const Context& ctx) override {
    auto channel = co_await PickChannel(ctx);
    if (!channel) co_return channel.error();
    auto stub = pb::Lease::NewStub(*channel);
    const std::string token = Token();
    auto stream = KeepAliveStreamImpl::Stream::Start(
        [&](grpc::ClientContext* c) {
          if (!token.empty()) c->AddMetadata("token", token);
        },
        [&](grpc::ClientContext* c,
            grpc::ClientBidiReactor<pb::LeaseKeepAliveRequest, pb::LeaseKeepAliveResponse>* r) {
          stub->async()->LeaseKeepAlive(c, r);
        });
    // Nothing has been written yet, so a refused token or a lost server shows up only in the first
    // Renew.
    co_return std::unique_ptr<KeepAliveStream>(
        std::make_unique<KeepAliveStreamImpl>(stream, InvalidTokenHook()));
  }

  std::shared_ptr<void> OnReconnect(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    const uint64_t id = ++next_listener_;
    listeners_.emplace(id, std::move(fn));
    std::weak_ptr<ClientImpl> weak = weak_from_this();
    // The pointer is null on purpose: the handle exists for its deleter, which removes the
    // callback when the last copy goes. It tests false even while it is active. The weak pointer
    // lets it outlive the client without keeping it alive.
    return std::shared_ptr<void>(nullptr, [weak, id](void*) {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mu_);
        self->listeners_.erase(id);
      }
    });
  }

 private:
  // A ready server's channel for a stream. The stream's life says nothing
  // of the server's latency, so the balancer is told at once.
  asio::awaitable<Result<std::shared_ptr<grpc::Channel>>> PickChannel(const Context& ctx) {
    auto picked = co_await conn_->Pick(ctx);
    if (!picked) co_return picked.error();
    conn_->Done(*picked, 0, std::chrono::nanoseconds(0));
    co_return picked->channel;
  }

  // Runs `work` on the client's thread and waits for its result here. The
  // promise is shared: the waiter may wake and return while the setter is
  // still inside set_value.
  template <class T>
  T RunSync(asio::awaitable<T> work) {
    auto result = std::make_shared<std::promise<T>>();
    auto future = result->get_future();
    asio::co_spawn(
        io_,
        [result, work = std::move(work)]() mutable -> asio::awaitable<void> {
          result->set_value(co_await std::move(work));
        },
        asio::detached);
    // Must not be reached on the client's own thread: `work` runs only there, so the wait would
    // block the very thread it depends on.
    return future.get();
  }

  std::string Token() {
    std::lock_guard lock(mu_);
    return token_;
  }

  std::function<void()> InvalidTokenHook() {
    // Without an account there is nothing to sign in with; the streams test for an empty hook
    // before calling it.
    if (!account_) return nullptr;
    std::weak_ptr<ClientImpl> weak = weak_from_this();
    return [weak] {
      auto self = weak.lock();
      if (!self) return;
      // The hook cannot wait, so the sign-in runs as a task of its own. Holding `self` keeps the
      // client alive until it ends.
      asio::co_spawn(
          self->io_,
          [self]() -> asio::awaitable<void> {
            if (Error err = co_await self->Authenticate()) {
              log::Errorf("etcd: signing in again failed: {}", err.Text());
            }
          },
          asio::detached);
    };
  }

  // Signs in with the registered account and keeps the token.
  asio::awaitable<Error> Authenticate() {
    // Needs account_ to be set, which each caller checks. It calls rpc_ directly, because Call
    // would attach the old token and could come back here.
    pb::AuthenticateRequest req;
    req.set_name(account_->user);
    req.set_password(account_->pass);
    pb::AuthenticateResponse resp;
    ProtoMessages<pb::AuthenticateRequest, pb::AuthenticateResponse> m(req, resp);
    Error err = co_await rpc_->Invoke(Context::Background().WithTimeout(kHousekeepingTimeout),
                                      kAuthenticatePath, m);
    if (err) co_return err;
    // Locked only after the co_await, so the mutex is not held while the coroutine is suspended.
    // If the sign-in fails, the old token stays.
    std::lock_guard lock(mu_);
    token_ = resp.token();
    co_return Error();
  }

  // One unary call with the account's token; signs in again once when the
  // cluster says the token has expired.
  template <class Resp, class Req>
  asio::awaitable<Result<Resp>> Call(const Context& ctx, const char* path, const Req& req) {
    for (int attempt = 0;; ++attempt) {
      // Built from `ctx` anew on each attempt, so the second one carries the new token. If attempt
      // 0 is refused with an invalid token, Authenticate runs and attempt 1 follows; if that is
      // refused too, its error is returned.
      Context call_ctx = ctx;
      if (std::string token = Token(); !token.empty()) {
        call_ctx = ctx.WithMetadata("token", std::move(token));
      }
      Resp resp;
      ProtoMessages<Req, Resp> m(req, resp);
      Error err = co_await rpc_->Invoke(call_ctx, path, m);
      if (!err) co_return resp;
      if (attempt == 0 && account_ && IsInvalidToken(err)) {
        if (Error again = co_await Authenticate()) co_return again;
        continue;
      }
      co_return err;
    }
  }

  void NotifyReconnect() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lock(mu_);
      // Copied so the callbacks run without the lock. One of them may call OnReconnect or drop its
      // handle, and both lock mu_, which would deadlock. A callback already copied can therefore
      // still run after its handle is gone.
      for (auto& [id, fn] : listeners_) fns.push_back(fn);
    }
    for (auto& fn : fns) fn();
  }

  // Follows the cluster's membership, so that members added later are
  // reached and removed ones are no longer dialled.
  asio::awaitable<void> RefreshMembers() {
    for (;;) {
      // Waits before the first read, so the configured endpoints serve for a whole interval after
      // connecting.
      timer_->expires_after(kMemberRefresh);
      auto [ec] = co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
      // The wait ends with an error when the timer is cancelled, which ends the loop.
      if (ec) co_return;
      pb::MemberListRequest req;
      auto got = co_await Call<pb::MemberListResponse>(
          Context::Background().WithTimeout(kHousekeepingTimeout), kMemberListPath, req);
      if (!got) {
        log::Errorf("etcd: reading the member list of {} failed: {}", cluster_id_,
                    got.error().Text());
        // The last published addresses stay in use, and the next try comes after another full
        // interval.
        continue;
      }
      std::vector<std::string> addresses;
      for (const pb::Member& m : got->members()) {
        for (const std::string& url : m.clienturls()) {
          std::string host = HostOfUrl(url);
          if (!host.empty()) addresses.push_back(std::move(host));
        }
      }
      // A member list without client addresses says nothing new.
      if (!addresses.empty()) (void)feed_->Publish(std::move(addresses));
    }
  }

  // The order of declaration matters: cluster_id_ is computed from endpoints_, and work_ is made
  // from io_.
  const std::vector<std::string> endpoints_;
  const std::string cluster_id_;
  mutable asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::shared_ptr<MemberFeed> feed_;
  std::shared_ptr<rpc::ClientConn> conn_;
  std::unique_ptr<rpc::Client> rpc_;
  // Set in Connect before the client is handed out and not changed later, so it is read without
  // the lock.
  std::optional<EtcdAccount> account_;
  std::unique_ptr<asio::steady_timer> timer_;

  std::mutex mu_;  // guards token_ and listeners_
  std::string token_;
  // Incremented before use, so ids start at 1 and a handle cannot remove a callback registered
  // after its own.
  uint64_t next_listener_ = 0;
  std::map<uint64_t, std::function<void()>> listeners_;
};

// Holds a future per cluster identity instead of a client, so that an entry can stand for a
// connection still being made.
struct Table {
  std::mutex mu;
  std::map<std::string, std::shared_future<Result<std::shared_ptr<Client>>>, std::less<>> clients;
};

Table& TheTable() {
  static Table* table = new Table();  // lives for the process, like its clients
  return *table;
}

}  // namespace

Result<std::shared_ptr<Client>> Client::ForEndpoints(const std::vector<std::string>& endpoints) {
  std::vector<std::string> hosts;
  for (const std::string& e : endpoints) {
    // Dropped before the identity is formed, so a list with a blank entry shares the client of the
    // same list without it.
    if (!e.empty()) hosts.push_back(e);
  }
  if (hosts.empty()) return Error::New(kNoEndpoints);
  const std::string id = EtcdClusterId(hosts);
  Table& table = TheTable();
  std::promise<Result<std::shared_ptr<Client>>> made;
  std::optional<std::shared_future<Result<std::shared_ptr<Client>>>> pending;
  {
    std::lock_guard lock(table.mu);
    auto it = table.clients.find(id);
    if (it != table.clients.end()) {
      // Only the future is copied under the lock. Waiting on it here would hold up callers for
      // other clusters while this one dials.
      pending = it->second;
    } else {
      // Placed before dialling, so callers arriving meanwhile wait for this attempt and do not
      // start a second connection.
      table.clients.emplace(id, made.get_future().share());
    }
  }
  // Another thread is creating (or has created) this cluster's client.
  if (pending) return pending->get();
  auto client = std::make_shared<ClientImpl>(hosts);
  Result<std::shared_ptr<Client>> result = std::shared_ptr<Client>(client);
  if (Error err = client->Connect()) {
    client.reset();
    // Drops the last reference, so the failed client is torn down and its thread joined before the
    // table is locked. With the entry erased, a later call dials afresh, while callers already
    // waiting receive this error.
    result = err;
    std::lock_guard lock(table.mu);
    table.clients.erase(id);
  }
  // Has to be reached on success and failure alike, since the waiting callers are blocked on this
  // promise.
  made.set_value(result);
  return result;
}

// Gives the first key after all keys with the prefix, by raising its last byte: "/a/" becomes
// "/a0", as "0" follows "/". A trailing 0xff cannot be raised and is cut off, so "a" followed by
// 0xff becomes "b". If nothing is left, the result is a single zero byte, which etcd reads as no
// upper end.
std::string PrefixRangeEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    // Compared unsigned, since with a signed char 0xff would be -1 and pass the test below.
    unsigned char last = static_cast<unsigned char>(end.back());
    if (last < 0xff) {
      end.back() = static_cast<char>(last + 1);
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');
}

// Compares numbers, not text: "3.10.0" gives 3 and 10 and passes, "3.1.9" fails and "4.0" passes.
// Whatever follows the minor number is ignored; text without a dot directly after the major
// number, such as "3", is refused.
bool VersionAtLeast32(std::string_view version) {
  int major = 0, minor = 0;
  const char* p = version.data();
  const char* end = p + version.size();
  auto [after_major, ec1] = std::from_chars(p, end, major);
  if (ec1 != std::errc() || after_major == end || *after_major != '.') return false;
  auto [after_minor, ec2] = std::from_chars(after_major + 1, end, minor);
  if (ec2 != std::errc()) return false;
  return major > 3 || (major == 3 && minor >= 2);
}

}  // namespace platform::etcd
