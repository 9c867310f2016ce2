#include "platform/process/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/core/file.h"
#include "platform/log/log.h"
#include "platform/process/hooks.h"

namespace platform::process {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kShutdownHooksAfter{1000};
constexpr milliseconds kForceKillAfter{5500};

// The waiter thread takes signals from the kernel and hands them to the
// handler thread through a one-slot mailbox: that gives "one handled, at most
// one waiting, the rest dropped" without any queue.
struct Watcher {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> slot;
  bool stopping = false;  // after SIGTERM: every watched signal ends the process

  std::mutex handlers_mu;
  std::function<void()> usr1;
  std::function<void()> usr2;
};

Watcher& TheWatcher() {
  static Watcher* watcher = new Watcher();  // never destroyed: its threads outlive main()
  return *watcher;
}

sigset_t WatchedSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  return set;
}

void RestoreDefaultActions() {
  struct sigaction act;
  std::memset(&act, 0, sizeof(act));
  act.sa_handler = SIG_DFL;
  sigemptyset(&act.sa_mask);
  for (int sig : {SIGTERM, SIGUSR1, SIGUSR2}) sigaction(sig, &act, nullptr);
}

// Ends the process by `sig`'s default action: unblocked in this thread and
// sent to this thread, it is delivered here at once.
[[noreturn]] void DieBy(int sig) {
  RestoreDefaultActions();
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);  // not reached: the default action of all three ends the process
}

void RunHandler(const std::function<void()>& handler) {
  if (!handler) return;
  try {
    handler();
  } catch (const std::exception& e) {
    log::ErrorStack(std::string("signal handler failed: ") + e.what());
  } catch (...) {
    log::ErrorStack("signal handler failed: unknown exception");
  }
}

void StartDetached(const char* what, void (*fn)()) {
  try {
    std::thread(fn).detach();
  } catch (const std::system_error& e) {
    log::Errorf("{} not started: {}", what, e.what());
  }
}

void GracefulStop() {
  Watcher& w = TheWatcher();
  const auto start = std::chrono::steady_clock::now();

  // 1. Default effect from now on. The signals stay blocked in every other
  // thread, so unblock them here; a signal the waiter already took is
  // re-raised by it (see WaitLoop), and one already in the slot here.
  RestoreDefaultActions();
  sigset_t set = WatchedSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::optional<int> pending;
  {
    std::lock_guard lock(w.mu);
    w.stopping = true;
    pending.swap(w.slot);
  }
  if (pending) DieBy(*pending);

  // 2.
  log::Info("Got signal SIGTERM, shutting down...");
  // 3. The drain hooks run on their own thread so that a blocking hook cannot
  // hold back the deadlines below.
  StartDetached("drain hooks", [] { RunDrainHooks(); });
  // 4.
  std::this_thread::sleep_until(start + kShutdownHooksAfter);
  StartDetached("shutdown hooks", [] { RunShutdownHooks(); });
  // 5.
  std::this_thread::sleep_until(start + kForceKillAfter);
  log::Info("Still alive after 5.5s, going to force kill the process...");
  kill(getpid(), SIGTERM);
}

void HandleLoop() {
  Watcher& w = TheWatcher();
  for (;;) {
    int sig;
    {
      std::unique_lock lock(w.mu);
      w.cv.wait(lock, [&] { return w.slot.has_value(); });
      sig = *w.slot;
      w.slot.reset();
    }
    if (sig == SIGTERM) {
      GracefulStop();
      return;
    }
    std::function<void()> handler;
    {
      std::lock_guard lock(w.handlers_mu);
      handler = sig == SIGUSR1 ? w.usr1 : w.usr2;
    }
    RunHandler(handler);
  }
}

void WaitLoop() {
  Watcher& w = TheWatcher();
  const sigset_t set = WatchedSet();
  for (;;) {
    siginfo_t info;
    int sig = sigwaitinfo(&set, &info);
    if (sig < 0) continue;  // EINTR
    std::unique_lock lock(w.mu);
    if (w.stopping) {
      lock.unlock();
      DieBy(sig);
    }
    if (w.slot) continue;  // one is already waiting: drop this one
    w.slot = sig;
    lock.unlock();
    w.cv.notify_one();
  }
}

}  // namespace

Error StartSignalWatcher() {
  static const Error started = [] {
    sigset_t set = WatchedSet();
    if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
      return SystemError("block signals", rc);
    }
    try {
      std::thread(HandleLoop).detach();
      std::thread(WaitLoop).detach();
    } catch (const std::system_error& e) {
      return Error::New(std::string("start signal watcher: ") + e.what());
    }
    return Error();
  }();
  return started;
}

void SetUsr1Handler(std::function<void()> handler) {
  Watcher& w = TheWatcher();
  std::lock_guard lock(w.handlers_mu);
  w.usr1 = std::move(handler);
}

void SetUsr2Handler(std::function<void()> handler) {
  Watcher& w = TheWatcher();
  std::lock_guard lock(w.handlers_mu);
  w.usr2 = std::move(handler);
}

}  // namespace platform::process
