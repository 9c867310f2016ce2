// Our etcd v3 client, over etcd's public gRPC API (etcd.proto beside this
// file holds the trimmed messages and services).
//
// One client exists per cluster identity (the endpoints sorted and joined
// with ","), shared by every user in the process:
//
//     auto client = platform::etcd::Client::ForEndpoints({"127.0.0.1:2379"});
//     if (!client) ... client.error().Text() ...
//     auto read = co_await (*client)->RangePrefix(ctx, "action.rpc/");
//
// What a client does on its own: it connects to the endpoints (one HTTP/2
// channel each, TLS when TLS was registered for the cluster, see auth.h),
// refuses clusters older than 3.2, signs in with the registered account and
// signs in again when the cluster refuses the token as expired, refreshes the
// endpoints from the member list every 60 s, and tells its reconnect
// listeners when a server is ready again after every connection failed.
//
// Unary calls run through the same call path as every gRPC call of ours
// (platform/rpc), without the steps that record, measure or trace (their
// records would carry the account's password and keys nobody asked for).
// The watch and the lease keep-alive are bidirectional streams on grpc++'s
// callback API; each completion is posted to the awaiting coroutine's
// executor, so no event-loop thread ever blocks on them.
//
// Errors: remote statuses as platform::Error::FromStatus (the server's or
// the transport's), context errors as the context gives them.
// Thread-safety: every member may be used from any thread at once. The
// client's own background work runs on executor(), one thread of its own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/result.h"

namespace platform::etcd {

// How long connecting to a cluster may take.
inline constexpr std::chrono::seconds kDialTimeout{5};
// How often the endpoints are refreshed from the member list.
inline constexpr std::chrono::seconds kMemberRefresh{60};

inline constexpr const char* kNoEndpoints = "etcdclient: no available endpoints";
inline constexpr const char* kOldCluster = "etcdclient: old cluster version";

struct KeyValue {
  std::string key;
  std::string value;
  int64_t mod_revision = 0;
  int64_t lease = 0;
};

struct RangeResult {
  std::vector<KeyValue> kvs;
  int64_t revision = 0;  // the store's revision at the read
};

struct WatchEvent {
  enum class Type { kPut, kDelete };
  Type type = Type::kPut;
  KeyValue kv;  // for a delete only key and mod_revision
};

// One answer on a watch stream.
struct WatchBatch {
  int64_t revision = 0;  // the store's revision when it was sent
  bool created = false;
  bool canceled = false;
  int64_t compact_revision = 0;  // above 0: the start revision was compacted
  std::string cancel_reason;
  std::vector<WatchEvent> events;
};

// A watch of one key range. Next() may be awaited by one coroutine at a time.
class WatchStream {
 public:
  virtual ~WatchStream() = default;
  // The next answer; an error once the stream has ended: the stream's status
  // (Error::FromStatus), or kWatchClosed when it ended without one.
  virtual boost::asio::awaitable<Result<WatchBatch>> Next() = 0;
  // Ends the stream; a pending Next() returns. Any thread.
  virtual void Cancel() = 0;
};
inline constexpr const char* kWatchClosed = "watch stream closed";

// Keeps leases alive over one stream. Renew may be awaited by one coroutine
// at a time.
class KeepAliveStream {
 public:
  virtual ~KeepAliveStream() = default;
  // Renews `lease`; the lease's remaining time to live in seconds, 0 or less
  // when the lease no longer exists. An error when the stream has ended.
  virtual boost::asio::awaitable<Result<int64_t>> Renew(int64_t lease) = 0;
  virtual void Cancel() = 0;
};

class Client {
 public:
  // The process's client for the cluster at `endpoints` (host:port each),
  // created on first use: concurrent first uses create one. Creation
  // contacts the cluster and blocks the calling thread up to kDialTimeout
  // plus the sign-in and version check; never call it on an event-loop
  // thread. A failed creation is not kept: the next call tries again.
  // Errors: kNoEndpoints, "context deadline exceeded" when no endpoint
  // answers, kOldCluster, the sign-in's or the version check's status.
  static Result<std::shared_ptr<Client>> ForEndpoints(const std::vector<std::string>& endpoints);

  virtual ~Client() = default;
  virtual const std::string& ClusterId() const = 0;
  // The client's own thread, for work that follows the cluster.
  virtual boost::asio::any_io_executor Executor() const = 0;

  // Every key beginning with `prefix`, and the revision of the read.
  virtual boost::asio::awaitable<Result<RangeResult>> RangePrefix(const Context& ctx,
                                                                  std::string prefix) = 0;
  // Sets `key`, bound to `lease` when it is not 0; the new revision.
  virtual boost::asio::awaitable<Result<int64_t>> Put(const Context& ctx, std::string key,
                                                      std::string value, int64_t lease) = 0;
  // Deletes `key`; how many keys went.
  virtual boost::asio::awaitable<Result<int64_t>> Delete(const Context& ctx, std::string key) = 0;
  // A new lease of `ttl`; its id.
  virtual boost::asio::awaitable<Result<int64_t>> LeaseGrant(const Context& ctx,
                                                             std::chrono::seconds ttl) = 0;
  virtual boost::asio::awaitable<Error> LeaseRevoke(const Context& ctx, int64_t lease) = 0;
  // The server's version text ("3.4.23").
  virtual boost::asio::awaitable<Result<std::string>> Version(const Context& ctx) = 0;

  // Watches every key beginning with `prefix` from `start_revision`
  // (inclusive), requiring an elected leader. The stream is open when this
  // returns (its first answer, `created`, still to come through Next()).
  virtual boost::asio::awaitable<Result<std::unique_ptr<WatchStream>>> WatchPrefix(
      const Context& ctx, std::string prefix, int64_t start_revision) = 0;
  virtual boost::asio::awaitable<Result<std::unique_ptr<KeepAliveStream>>> KeepAlive(
      const Context& ctx) = 0;

  // `fn` runs on Executor() each time a server is ready again after every
  // connection had failed. It stays registered while the returned handle
  // lives.
  virtual std::shared_ptr<void> OnReconnect(std::function<void()> fn) = 0;
};

// The end of the key range that holds every key beginning with `prefix`:
// the prefix with its last byte below 0xff raised by one and what follows
// it dropped; "\0" (every key) when there is none.
std::string PrefixRangeEnd(std::string_view prefix);

// True for "3.2" and later; false for older or unreadable versions.
bool VersionAtLeast32(std::string_view version);

}  // namespace platform::etcd
