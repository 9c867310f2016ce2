// The connection behind Dial: one channel per address, a watch following
// every channel's connectivity on the process's call queue (call_queue.h),
// and the p2c_ewma picker over the ready ones, rebuilt when that set changes.
#pragma once

#include <grpc/grpc.h>
#include <grpcpp/channel.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/discovery/p2c.h"
#include "platform/discovery/source.h"
#include "platform/rpc/call_queue.h"
#include "platform/rpc/conn.h"
#include "platform/rpc/dial.h"

namespace platform::rpc {

class Connection final : public ClientConn, public discovery::AddressListener {
 public:
  Connection(std::string target, const DialOptions& options);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Builds the address source (which may push the first set at once).
  Error Start();
  // Blocks until a server is ready; false when `deadline` passes first.
  bool WaitReady(std::chrono::steady_clock::time_point deadline);

  const std::string& Target() const override { return target_; }
  boost::asio::awaitable<Result<PickedServer>> Pick(const Context& ctx) override;
  void Done(const PickedServer& picked, int code, std::chrono::nanoseconds latency) override;

  Error UpdateAddresses(std::vector<std::string> addresses) override;
  void ReportError(const Error& error) override;

 private:
  // One address and its channel. `channel` is cleared (under mu_) when the
  // address leaves the set; its pending watch then ends the record.
  struct Sub {
    std::string address;
    std::shared_ptr<grpc::Channel> channel;
    grpc_connectivity_state state = GRPC_CHANNEL_IDLE;
  };
  struct PickerSet;
  class WatchTag;
  struct Waiter {
    bool woken = false;
    std::function<void()> resume;
  };

  std::shared_ptr<Sub> OpenLocked(const std::string& address);
  void ArmWatchLocked(const std::shared_ptr<Sub>& sub);
  // A watch came back (on the queue's thread).
  void OnWatch(const std::shared_ptr<Sub>& sub);
  // Rebuilds the picker when the ready set changed and wakes every waiter.
  // Returns a retired picker set for the caller to drop outside the lock.
  std::shared_ptr<PickerSet> RefreshLocked();
  // The error a call gets at once now, or none when it should wait.
  Error FailureLocked() const;
  void Wake(const std::shared_ptr<Waiter>& waiter);
  // Returns after the next change, or when `waiting` is cancelled or expires.
  // Both arguments are the caller's and outlive the wait.
  boost::asio::awaitable<void> WaitForChange(const std::shared_ptr<Waiter>& waiter,
                                             const Context& waiting);

  const std::string target_;
  const DialOptions options_;
  const std::shared_ptr<CallQueue> queue_;

  mutable std::mutex mu_;
  std::condition_variable ready_cv_;
  std::map<std::string, std::shared_ptr<Sub>> subs_;
  std::shared_ptr<PickerSet> picker_;  // null while no server is ready
  bool zero_addresses_ = false;
  bool all_failed_ = false;
  // No server has been ready since one was (or since all had failed).
  bool lost_ = false;
  Error resolver_error_;
  std::string last_failed_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
  // Watches on the queue not yet back; the destructor waits for none left.
  int watches_ = 0;
  std::condition_variable watches_cv_;
  std::unique_ptr<discovery::AddressSource> source_;
};

}  // namespace platform::rpc
