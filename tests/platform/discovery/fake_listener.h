// A listener that records what a source hands it and refuses an empty set
// the way the connection does.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/discovery/source.h"

namespace platform::discovery {

class FakeListener : public AddressListener {
 public:
  Error UpdateAddresses(std::vector<std::string> addresses) override {
    std::lock_guard lock(mu_);
    sets_.push_back(addresses);
    if (addresses.empty()) return Error::New(kBadResolverState);
    return {};
  }
  void ReportError(const Error& error) override {
    std::lock_guard lock(mu_);
    errors_.push_back(error.Text());
  }
  std::vector<std::vector<std::string>> sets() const {
    std::lock_guard lock(mu_);
    return sets_;
  }
  std::vector<std::string> errors() const {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> sets_;
  std::vector<std::string> errors_;
};

}  // namespace platform::discovery
