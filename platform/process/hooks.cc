#include "platform/process/hooks.h"

#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "platform/log/log.h"

namespace platform::process {

// How far a list has got: every callback with a sequence number up to `done`
// has returned.
struct HookWaiter::Progress {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t done = 0;
};

void HookWaiter::Wait() const {
  if (!progress_) return;
  std::unique_lock lock(progress_->mu);
  progress_->cv.wait(lock, [&] { return progress_->done >= target_; });
}

bool HookWaiter::WaitFor(std::chrono::milliseconds timeout) const {
  if (!progress_) return true;
  std::unique_lock lock(progress_->mu);
  return progress_->cv.wait_for(lock, timeout, [&] { return progress_->done >= target_; });
}

HookList::HookList() : progress_(std::make_shared<HookWaiter::Progress>()) {}

HookWaiter HookList::Add(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  callbacks_.push_back(std::move(fn));
  return HookWaiter(progress_, ++added_);
}

size_t HookList::Pending() const {
  std::lock_guard lock(mu_);
  return callbacks_.size();
}

namespace {

void RunGuarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log::ErrorStack(std::string("hook failed: ") + e.what());
  } catch (...) {
    log::ErrorStack("hook failed: unknown exception");
  }
}

}  // namespace

void HookList::Run() {
  std::lock_guard lock(mu_);
  {
    // One thread per callback so that a blocking hook delays none of the
    // others; the list's lock stays held until every one has returned.
    std::vector<std::jthread> threads;
    threads.reserve(callbacks_.size());
    for (const auto& fn : callbacks_) {
      try {
        threads.emplace_back([&fn] { RunGuarded(fn); });
      } catch (const std::system_error& e) {
        // Out of threads: the hook still runs, only no longer beside the others.
        log::Errorf("hook thread not started: {}", e.what());
        RunGuarded(fn);
      }
    }
  }
  callbacks_.clear();
  {
    std::lock_guard progress_lock(progress_->mu);
    progress_->done = added_;
  }
  progress_->cv.notify_all();
}

HookList& DrainHooks() {
  static HookList* list = new HookList();  // never destroyed: hooks may run during exit
  return *list;
}

HookList& ShutdownHooks() {
  static HookList* list = new HookList();
  return *list;
}

}  // namespace platform::process
