// A small program around the signal watcher, driven by signals_test.cc.
//
//   signal_program drain-returns   drain hook prints and lets main return (exit 0)
//   signal_program drain-blocks    drain hook never returns
//   signal_program usr <file>      SIGUSR1/SIGUSR2 handlers; the first SIGUSR1
//                                  handler waits until <file> exists, the
//                                  SIGUSR2 handler always throws
//
// Markers go to standard output with one write(2) each, so the test sees them
// at once; times are CLOCK_MONOTONIC milliseconds, comparable across processes.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/process/hooks.h"
#include "platform/process/signals.h"

namespace {

int64_t MonotonicMillis() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void Mark(const std::string& text) {
  std::string line = text + " " + std::to_string(MonotonicMillis()) + "\n";
  if (write(1, line.data(), line.size()) < 0) std::_Exit(3);
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

int main(int argc, char** argv) {
  namespace process = platform::process;
  if (platform::Error err = process::StartSignalWatcher()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 4;
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  process::AddShutdownHook([] { Mark("shutdown-hook"); });

  if (mode == "drain-returns") {
    process::HookWaiter drained = process::AddDrainHook([] { Mark("drain-hook"); });
    Mark("ready");
    drained.Wait();
    Mark("main-returns");
    return 0;
  }
  if (mode == "drain-blocks") {
    process::AddDrainHook([] {
      Mark("drain-hook");
      std::mutex mu;
      std::condition_variable cv;
      std::unique_lock lock(mu);
      cv.wait(lock, [] { return false; });
    });
    Mark("ready");
    for (;;) pause();
  }
  if (mode == "usr" && argc > 2) {
    const std::string gate = argv[2];
    static std::atomic<int> usr1{0};
    static std::atomic<int> usr2{0};
    process::SetUsr1Handler([gate] {
      int n = ++usr1;
      Mark("usr1-start-" + std::to_string(n));
      while (!Exists(gate)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      Mark("usr1-end-" + std::to_string(n));
    });
    // Throws every time: the watcher must log it and go on.
    process::SetUsr2Handler([] {
      Mark("usr2-" + std::to_string(++usr2));
      throw std::runtime_error("usr2 handler broke");
    });
    Mark("ready");
    for (;;) pause();
  }
  std::fprintf(stderr, "usage: %s drain-returns|drain-blocks|usr <file>\n", argv[0]);
  return 2;
}
