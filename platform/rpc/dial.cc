#include "platform/rpc/dial.h"

#include <mutex>

namespace platform::rpc {
namespace {

std::mutex& DialerMutex() {
  static std::mutex mu;
  return mu;
}
Dialer& TheDialer() {
  static Dialer d;
  return d;
}

}  // namespace

void SetDialer(Dialer dialer) {
  std::lock_guard<std::mutex> lock(DialerMutex());
  TheDialer() = std::move(dialer);
}

bool HasDialer() {
  std::lock_guard<std::mutex> lock(DialerMutex());
  return static_cast<bool>(TheDialer());
}

Result<std::shared_ptr<ClientConn>> Dial(const std::string& target, const DialOptions& options) {
  Dialer d;
  {
    std::lock_guard<std::mutex> lock(DialerMutex());
    d = TheDialer();
  }
  if (!d) return Error::New("no rpc connection library is linked");
  return d(target, options);
}

}  // namespace platform::rpc
