// A span processor for tests that keeps every ended span in memory.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/trace/trace.h"

namespace platform::trace {

// Owns the spans handed to it until it is destroyed. One mutex guards the list, so spans may end
// on other threads.
class CollectingProcessor final : public SpanProcessor {
 public:
  void OnEnd(std::unique_ptr<SpanData> span) override {
    std::lock_guard<std::mutex> lock(mu_);
    spans_.push_back(std::move(span));
  }
  Error ForceFlush() override { return Error(); }
  Error Shutdown() override { return Error(); }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return spans_.size();
  }
  // The reference stays valid after the lock is released: spans are never removed, and growth
  // moves the pointers, not the spans.
  const SpanData& at(size_t i) const {
    std::lock_guard<std::mutex> lock(mu_);
    return *spans_.at(i);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<SpanData>> spans_;
};

}  // namespace platform::trace
