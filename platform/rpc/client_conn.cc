#include "platform/rpc/internal/client_conn.h"

#include <fmt/format.h>
#include <grpc/support/time.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "platform/core/deadline.h"
#include "platform/rpc/channel_args.h"

namespace platform::rpc {

namespace asio = boost::asio;
using discovery::P2cPicker;

namespace {

constexpr int kUnavailable = 14;

Error Unavailable(std::string message) {
  return Error::FromStatus(RemoteStatus{kUnavailable, std::move(message), {}});
}

}  // namespace

// The ready servers of one moment and their picker. A PickedServer's token
// points into `slots`, keeping the set (and its channels) alive until Done.
struct Connection::PickerSet {
  struct Slot {
    PickerSet* set;
    size_t index;
  };

  explicit PickerSet(const std::vector<std::shared_ptr<Sub>>& ready)
      : picker(Servers(ready)), slots(ready.size()) {
    for (size_t i = 0; i < ready.size(); ++i) {
      channels.push_back(ready[i]->channel);
      addresses.push_back(ready[i]->address);
      slots[i] = Slot{this, i};
    }
  }

  static std::vector<discovery::Server> Servers(const std::vector<std::shared_ptr<Sub>>& ready) {
    std::vector<discovery::Server> out;
    for (size_t i = 0; i < ready.size(); ++i) {
      // The picker's handle is the slot number; it never dereferences it.
      out.push_back(discovery::Server{reinterpret_cast<void*>(i), ready[i]->address});
    }
    return out;
  }

  P2cPicker picker;
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  std::vector<std::string> addresses;
  std::vector<Slot> slots;
};

// One pending watch of a channel's connectivity.
class Connection::WatchTag final : public QueueTag {
 public:
  WatchTag(Connection* conn, std::shared_ptr<Sub> sub) : conn_(conn), sub_(std::move(sub)) {}

  void Complete(bool) override {
    std::unique_ptr<WatchTag> self(this);
    conn_->OnWatch(sub_);
    sub_.reset();
    // The last touch of the connection: once the count is down, its
    // destructor may go on.
    std::lock_guard lock(conn_->mu_);
    if (--conn_->watches_ == 0) conn_->watches_cv_.notify_all();
  }

 private:
  Connection* conn_;
  std::shared_ptr<Sub> sub_;
};

Connection::Connection(std::string target, const DialOptions& options)
    : target_(std::move(target)), options_(options), queue_(CallQueue::Acquire()) {}

Connection::~Connection() {
  // No more address sets, then no more channels: destroying a channel shuts
  // it down, which ends its pending watch; then every watch is back.
  source_.reset();
  std::vector<std::shared_ptr<grpc::Channel>> doomed;
  std::shared_ptr<PickerSet> retired;
  {
    std::lock_guard lock(mu_);
    for (auto& [address, sub] : subs_) doomed.push_back(std::move(sub->channel));
    subs_.clear();
    retired = std::move(picker_);
    // A Pick still waiting here would outlive its connection: by contract
    // there is none, so nothing is resumed.
    waiters_.clear();
  }
  retired.reset();
  doomed.clear();
  std::unique_lock lock(mu_);
  watches_cv_.wait(lock, [&] { return watches_ == 0; });
}

Error Connection::Start() {
  auto built = options_.source ? options_.source(*this) : discovery::BuildSource(target_, *this);
  if (!built) return built.error();
  std::lock_guard lock(mu_);
  source_ = std::move(*built);
  return {};
}

bool Connection::WaitReady(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return ready_cv_.wait_until(lock, deadline, [&] { return picker_ != nullptr; });
}

std::shared_ptr<Connection::Sub> Connection::OpenLocked(const std::string& address) {
  auto sub = std::make_shared<Sub>();
  sub->address = address;
  sub->channel = grpc::CreateCustomChannel(
      address, options_.credentials ? options_.credentials : grpc::InsecureChannelCredentials(),
      MakeChannelArguments(options_));
  // Connect now rather than at the first call.
  sub->state = sub->channel->GetState(true);
  ArmWatchLocked(sub);
  return sub;
}

void Connection::ArmWatchLocked(const std::shared_ptr<Sub>& sub) {
  ++watches_;
  sub->channel->NotifyOnStateChange(sub->state, gpr_inf_future(GPR_CLOCK_MONOTONIC), queue_->cq(),
                                    new WatchTag(this, sub));
}

void Connection::OnWatch(const std::shared_ptr<Sub>& sub) {
  std::shared_ptr<PickerSet> retired;
  bool ready_again = false;
  {
    std::lock_guard lock(mu_);
    if (!sub->channel) return;  // the address left the set
    grpc_connectivity_state state = sub->channel->GetState(false);
    if (state == GRPC_CHANNEL_IDLE) {
      // A lost connection goes idle; ask for it again at once (grpc applies
      // its reconnect back-off to repeated failures).
      state = sub->channel->GetState(true);
    }
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) last_failed_ = sub->address;
    sub->state = state;
    ArmWatchLocked(sub);
    const bool was_ready = picker_ != nullptr;
    retired = RefreshLocked();
    if (picker_ == nullptr) {
      // Every connection failed, or the last ready one was lost.
      if (was_ready || all_failed_) lost_ = true;
    } else if (lost_) {
      lost_ = false;
      ready_again = true;
    }
  }
  if (ready_again && options_.on_ready_again) options_.on_ready_again();
}

std::shared_ptr<Connection::PickerSet> Connection::RefreshLocked() {
  std::vector<std::shared_ptr<Sub>> ready;
  bool all_failed = !subs_.empty();
  for (const auto& [address, sub] : subs_) {
    if (sub->state == GRPC_CHANNEL_READY) ready.push_back(sub);
    if (sub->state != GRPC_CHANNEL_TRANSIENT_FAILURE) all_failed = false;
  }
  std::shared_ptr<PickerSet> retired;
  bool same = picker_ ? picker_->addresses.size() == ready.size() : ready.empty();
  for (size_t i = 0; same && i < ready.size(); ++i) {
    same = picker_->addresses[i] == ready[i]->address;
  }
  if (!same) {
    retired = std::move(picker_);
    if (!ready.empty()) picker_ = std::make_shared<PickerSet>(ready);
  }
  if (all_failed && !all_failed_ && source_) source_->ResolveNow();
  all_failed_ = all_failed;
  if (picker_) ready_cv_.notify_all();
  // Waiters look again; those that must still wait register anew.
  for (auto& w : waiters_) {
    w->woken = true;
    if (w->resume) w->resume();
  }
  waiters_.clear();
  return retired;
}

Error Connection::FailureLocked() const {
  if (zero_addresses_) return Unavailable("last resolver error: produced zero addresses");
  if (subs_.empty()) {
    if (resolver_error_) return Unavailable("last resolver error: " + resolver_error_.Text());
    return {};  // the first set is still being looked up
  }
  if (all_failed_) {
    return Unavailable(
        fmt::format("last connection error: connection to {} failed, and no other server is "
                    "ready",
                    last_failed_));
  }
  return {};
}

Error Connection::UpdateAddresses(std::vector<std::string> addresses) {
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  std::vector<std::shared_ptr<grpc::Channel>> doomed;
  std::shared_ptr<PickerSet> retired;
  Error result;
  {
    std::lock_guard lock(mu_);
    std::map<std::string, std::shared_ptr<Sub>> next;
    for (const auto& address : addresses) {
      auto it = subs_.find(address);
      if (it != subs_.end()) {
        next.emplace(address, std::move(it->second));
        subs_.erase(it);
      } else {
        next.emplace(address, OpenLocked(address));
      }
    }
    for (auto& [address, sub] : subs_) doomed.push_back(std::move(sub->channel));
    subs_ = std::move(next);
    zero_addresses_ = addresses.empty();
    if (zero_addresses_) result = Error::New(discovery::kBadResolverState);
    resolver_error_ = Error();
    retired = RefreshLocked();
  }
  return result;
}

void Connection::ReportError(const Error& error) {
  std::shared_ptr<PickerSet> retired;
  std::lock_guard lock(mu_);
  resolver_error_ = error;
  retired = RefreshLocked();
}

void Connection::Wake(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mu_);
  if (waiter->woken) return;
  waiter->woken = true;
  std::erase(waiters_, waiter);
  if (waiter->resume) waiter->resume();
}

asio::awaitable<void> Connection::WaitForChange(const std::shared_ptr<Waiter>& waiter,
                                                const Context& waiting) {
  auto registration = waiting.OnCancel([this, waiter] { Wake(waiter); });
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      // A raw pointer: asio hands the initiation to a coroutine by value,
      // and g++ 12 destroys such a parameter twice, which would release a
      // captured shared_ptr once too often. `waiter` outlives the wait.
      [this, w = waiter.get()](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // Resume on the waiting coroutine's own executor, never inline on
        // the thread that wakes it (grpc's watcher, a timer, a canceller).
        std::function<void()> resume = [shared] {
          auto executor = asio::get_associated_executor(*shared);
          asio::post(executor, std::move(*shared));
        };
        std::lock_guard lock(mu_);
        if (w->woken) {
          resume();
        } else {
          w->resume = std::move(resume);
        }
      },
      asio::use_awaitable);
  registration.reset();
  // Leaves the list when the context ended the wait rather than a change.
  Wake(waiter);
}

asio::awaitable<Result<PickedServer>> Connection::Pick(const Context& ctx) {
  const auto executor = co_await asio::this_coro::executor;
  std::optional<ContextDeadline> deadline;  // armed only when the call must wait
  std::shared_ptr<PickerSet> set;
  std::shared_ptr<Waiter> waiter;
  Error failure;
  while (!set) {
    waiter = std::make_shared<Waiter>();
    {
      std::lock_guard lock(mu_);
      if (picker_) {
        set = picker_;
      } else if (!(failure = FailureLocked())) {
        waiters_.push_back(waiter);
      }
    }
    if (set) break;
    if (failure) co_return failure;
    if (!deadline) deadline.emplace(executor, ctx);
    co_await WaitForChange(waiter, deadline->ctx());
    if (deadline->ctx().Done()) co_return deadline->ctx().Err();
  }
  // A picker set is never empty, so Pick always chooses.
  auto picked = set->picker.Pick();
  auto& slot = set->slots[picked->slot];
  co_return PickedServer{set->channels[slot.index], set->addresses[slot.index],
                         std::shared_ptr<void>(set, &slot)};
}

void Connection::Done(const PickedServer& picked, int code, std::chrono::nanoseconds latency) {
  if (!picked.token) return;
  auto* slot = static_cast<const PickerSet::Slot*>(picked.token.get());
  slot->set->picker.Done(slot->index, discovery::OutcomeOfStatus(code), latency);
}

}  // namespace platform::rpc
