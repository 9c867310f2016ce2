// A ClientConn over one grpc channel to the target as grpc itself resolves
// it (a bare host:port, dns:///...): no picker, no address set. Tests use it
// to run the call chain against a local server; it also stands in for the
// connection library in a process that has not registered a dialer.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rpc/conn.h"
#include "platform/rpc/dial.h"

namespace platform::rpc::testing {

class SingleChannelConn final : public ClientConn {
 public:
  SingleChannelConn(std::string target, std::shared_ptr<grpc::Channel> channel)
      : target_(std::move(target)), channel_(std::move(channel)) {}

  const std::string& Target() const override { return target_; }
  boost::asio::awaitable<Result<PickedServer>> Pick(const Context&) override {
    picks_.fetch_add(1);
    co_return PickedServer{channel_, target_, nullptr};
  }
  void Done(const PickedServer&, int code, std::chrono::nanoseconds) override {
    std::lock_guard<std::mutex> lock(mu_);
    codes_.push_back(code);
  }

  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  int picks() const { return picks_.load(); }
  // The codes handed to Done, in order.
  std::vector<int> codes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return codes_;
  }

 private:
  std::string target_;
  std::shared_ptr<grpc::Channel> channel_;
  std::atomic<int> picks_{0};
  mutable std::mutex mu_;
  std::vector<int> codes_;
};

// Opens the channel; without non_block, waits for it to be ready until the
// options' deadline ("context deadline exceeded" when it passes first).
inline Result<std::shared_ptr<ClientConn>> DialSingleChannel(const std::string& target,
                                                             const DialOptions& options) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(4 * 1024 * 1024);
  args.SetMaxSendMessageSize(INT_MAX);
  if (options.keepalive_time.count() > 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options.keepalive_time);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(std::max<int64_t>(ms.count(), 10000)));
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20000);
  }
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  if (!options.non_block) {
    auto left = options.deadline - Context::Clock::now();
    auto until = std::chrono::system_clock::now() +
                 std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
    if (!channel->WaitForConnected(until)) return Error::New(kDeadlineExceeded);
  }
  return std::shared_ptr<ClientConn>(std::make_shared<SingleChannelConn>(target, channel));
}

}  // namespace platform::rpc::testing
