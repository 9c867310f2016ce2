#include "platform/pipeline/periodic.h"

#include <utility>

namespace platform::pipeline {

Periodic::Periodic(std::chrono::nanoseconds every, std::function<void()> job)
    : every_(every), job_(std::move(job)) {
  thread_ = std::thread([this] { Run(); });
}

Periodic::~Periodic() { Stop(); }

void Periodic::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Periodic::Run() {
  auto next = std::chrono::steady_clock::now() + every_;
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    if (cv_.wait_until(lock, next, [this] { return stopping_; })) return;
    lock.unlock();
    job_();
    lock.lock();
    next += every_;
    // After a stall (a suspended process) skip the runs that were missed
    // rather than firing them back to back.
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + every_;
  }
}

}  // namespace platform::pipeline
