// Drain hooks and shutdown hooks: two process-wide lists of callbacks that the
// graceful stop runs (drain hooks at once, shutdown hooks one second later).
//
// Running a list starts every callback added so far at the same time, each on
// a thread of its own, waits until all have returned and then empties the
// list. An exception escaping a callback is caught and logged; the others run
// on. Adding and running are serialised by the list's lock, so a callback
// added while the list runs waits for the next run.
//
// Thread-safety: every function here may be called from any thread. The
// process-wide lists are never destroyed, so threads still running hooks at
// exit touch no freed state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace platform::process {

class HookList;

// Blocks until every callback added to its list up to (and including) the one
// that produced this waiter has run and returned. Cheap to copy.
class HookWaiter {
 public:
  HookWaiter() = default;
  // Waits without a time limit. A default-constructed waiter returns at once.
  void Wait() const;
  // Waits up to `timeout`; true when the callbacks have returned.
  bool WaitFor(std::chrono::milliseconds timeout) const;
  void operator()() const { Wait(); }

 private:
  friend class HookList;
  struct Progress;
  HookWaiter(std::shared_ptr<Progress> progress, uint64_t target)
      : progress_(std::move(progress)), target_(target) {}
  std::shared_ptr<Progress> progress_;
  uint64_t target_ = 0;
};

class HookList {
 public:
  HookList();
  HookList(const HookList&) = delete;
  HookList& operator=(const HookList&) = delete;

  HookWaiter Add(std::function<void()> fn);
  // Runs every callback added so far (see the top of this file); returns when
  // all have returned. Safe to call again: a later run sees only new callbacks.
  void Run();
  // Callbacks waiting for the next run.
  size_t Pending() const;

 private:
  mutable std::mutex mu_;  // serialises Add and Run
  std::vector<std::function<void()>> callbacks_;
  uint64_t added_ = 0;
  std::shared_ptr<HookWaiter::Progress> progress_;
};

// The process-wide lists.
HookList& DrainHooks();
HookList& ShutdownHooks();

inline HookWaiter AddDrainHook(std::function<void()> fn) { return DrainHooks().Add(std::move(fn)); }
inline HookWaiter AddShutdownHook(std::function<void()> fn) {
  return ShutdownHooks().Add(std::move(fn));
}
inline void RunDrainHooks() { DrainHooks().Run(); }
inline void RunShutdownHooks() { ShutdownHooks().Run(); }

}  // namespace platform::process
