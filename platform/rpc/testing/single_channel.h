// A ClientConn over one grpc channel to the target as grpc itself resolves
// it (a bare host:port, dns:///...): no picker, no address set. Tests use it
// to run the call chain against a local server without the address set and
// the picker of the real connection.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rpc/channel_args.h"
#include "platform/rpc/conn.h"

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

// Opens the channel with the real connection's channel settings; it connects
// on the first call.
inline std::shared_ptr<SingleChannelConn> DialSingleChannel(const std::string& target) {
  auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(),
                                           MakeChannelArguments(DialOptions{}));
  return std::make_shared<SingleChannelConn>(target, channel);
}

}  // namespace platform::rpc::testing
