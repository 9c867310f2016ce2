#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace {

using std::chrono::milliseconds;
using testsupport::ChildProcess;

constexpr milliseconds kWait{10000};

int64_t MonotonicMillis() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string Program() { return testsupport::BuildPath("tests/platform/process/signal_program"); }

// The time stamp written after `marker` on standard output, or -1.
int64_t MarkTime(const std::string& out, const std::string& marker) {
  size_t at = out.find(marker + " ");
  if (at == std::string::npos) return -1;
  return std::stoll(out.substr(at + marker.size() + 1));
}

std::string Output(const ChildProcess& child) { return child.Stdout() + child.Stderr(); }

constexpr const char* kGotSignal = "Got signal SIGTERM, shutting down...";
constexpr const char* kForceKill = "Still alive after 5.5s, going to force kill the process...";

// SIGTERM with a drain hook that returns: the hook runs, main returns and the
// process exits 0 before the shutdown hooks are due.
TEST(SignalWatcherTest, TermRunsDrainHooksAndLetsMainReturn) {
  ChildProcess child(Program(), {"drain-returns"});
  ASSERT_TRUE(child.WaitForStdout("ready", kWait)) << Output(child);
  const int64_t sent = MonotonicMillis();
  child.Signal(SIGTERM);
  ASSERT_TRUE(child.WaitExit(kWait)) << Output(child);
  const int64_t ended = MonotonicMillis();

  EXPECT_EQ(child.exit_code(), 0) << Output(child);
  const std::string out = Output(child);
  EXPECT_NE(out.find(kGotSignal), std::string::npos) << out;
  EXPECT_GE(MarkTime(out, "drain-hook"), sent) << out;
  EXPECT_GE(MarkTime(out, "main-returns"), MarkTime(out, "drain-hook")) << out;
  EXPECT_EQ(out.find("shutdown-hook"), std::string::npos) << out;
  EXPECT_EQ(out.find("Still alive"), std::string::npos) << out;
  // The exit does not wait for the watcher's own timers (1 s and 5.5 s).
  EXPECT_LT(ended - sent, 5000) << out;
}

// A drain hook that never returns: the shutdown hooks start one second after
// the signal, and 5.5 seconds after it the process kills itself by SIGTERM.
TEST(SignalWatcherTest, BlockedDrainReachesShutdownHooksAndForceKill) {
  ChildProcess child(Program(), {"drain-blocks"});
  ASSERT_TRUE(child.WaitForStdout("ready", kWait)) << Output(child);
  const int64_t sent = MonotonicMillis();
  child.Signal(SIGTERM);
  ASSERT_TRUE(child.WaitExit(milliseconds(20000))) << Output(child);
  const int64_t ended = MonotonicMillis();

  EXPECT_EQ(child.term_signal(), SIGTERM) << Output(child);
  const std::string out = Output(child);
  EXPECT_NE(out.find(kGotSignal), std::string::npos) << out;
  EXPECT_NE(out.find(kForceKill), std::string::npos) << out;
  EXPECT_LT(out.find(kGotSignal), out.find(kForceKill)) << out;

  const int64_t drain = MarkTime(out, "drain-hook");
  const int64_t shutdown = MarkTime(out, "shutdown-hook");
  ASSERT_GE(drain, sent) << out;
  ASSERT_GE(shutdown, sent) << out;
  EXPECT_GE(shutdown - sent, 990) << out;  // not before its second
  EXPECT_LT(shutdown - sent, 4000) << out;
  EXPECT_GE(ended - sent, 5490) << out;  // not before the 5.5 s deadline
  EXPECT_LT(ended - sent, 15000) << out;
}

// While draining, any watched signal ends the process at once by its default
// action: the 5.5 s deadline is not reached.
TEST(SignalWatcherTest, SignalDuringDrainEndsProcess) {
  for (int second : {SIGTERM, SIGUSR1, SIGUSR2}) {
    SCOPED_TRACE(strsignal(second));
    ChildProcess child(Program(), {"drain-blocks"});
    ASSERT_TRUE(child.WaitForStdout("ready", kWait)) << Output(child);
    const int64_t sent = MonotonicMillis();
    child.Signal(SIGTERM);
    ASSERT_TRUE(child.WaitForStdout("drain-hook", kWait)) << Output(child);
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return Output(child).find(kGotSignal) != std::string::npos; }, kWait));
    child.Signal(second);
    ASSERT_TRUE(child.WaitExit(kWait)) << Output(child);
    const int64_t ended = MonotonicMillis();

    EXPECT_EQ(child.term_signal(), second) << Output(child);
    EXPECT_EQ(Output(child).find("Still alive"), std::string::npos) << Output(child);
    EXPECT_LT(ended - sent, 5400) << Output(child);
  }
}

// User signals reach their handlers one at a time; while one is handled a
// single further signal waits and the rest are dropped. A handler that throws
// (SIGUSR2 here) is logged and the watcher goes on.
// Polls the process's shared pending set (ShdPnd in /proc/PID/status) until
// it is empty: every signal sent to the process has been taken.
bool NoSignalPending(pid_t pid, milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("ShdPnd:", 0) == 0 &&
          line.find_first_not_of("0\t ", sizeof("ShdPnd:") - 1) == std::string::npos) {
        return true;
      }
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  return false;
}

TEST(SignalWatcherTest, UserSignalsOneAtATime) {
  const std::string dir = testsupport::MakeTempDir("signals");
  const std::string gate = dir + "/gate";
  ChildProcess child(Program(), {"usr", gate});
  ASSERT_TRUE(child.WaitForStdout("ready", kWait)) << Output(child);

  child.Signal(SIGUSR2);
  ASSERT_TRUE(child.WaitForStdout("usr2-1 ", kWait)) << Output(child);

  child.Signal(SIGUSR1);
  ASSERT_TRUE(child.WaitForStdout("usr1-start-1 ", kWait)) << Output(child);
  // The handler is busy: the first of these waits, every later one is dropped.
  child.Signal(SIGUSR1);
  child.Signal(SIGUSR2);
  child.Signal(SIGUSR2);
  child.Signal(SIGUSR1);
  // Open the gate only once the watcher has taken every signal sent while the
  // handler was busy; otherwise a slow watcher would see them after the busy
  // handler ended, when none of them need be dropped.
  ASSERT_TRUE(NoSignalPending(child.pid(), kWait)) << Output(child);
  testsupport::WriteFile(gate, "");
  ASSERT_TRUE(child.WaitForStdout("usr1-end-2 ", kWait)) << Output(child);

  // A marker after the queue has drained: it must be the second SIGUSR2 handled.
  child.Signal(SIGUSR2);
  ASSERT_TRUE(child.WaitForStdout("usr2-2 ", kWait)) << Output(child);

  std::string out = child.Stdout();
  std::vector<std::string> names;
  for (size_t pos = 0; pos < out.size();) {
    size_t nl = out.find('\n', pos);
    std::string line = out.substr(pos, nl - pos);
    names.push_back(line.substr(0, line.find(' ')));
    pos = nl == std::string::npos ? out.size() : nl + 1;
  }
  // Log lines of the logger would not start with these names; keep markers only.
  std::vector<std::string> markers;
  for (const auto& n : names) {
    if (n == "ready" || n.rfind("usr", 0) == 0) markers.push_back(n);
  }
  EXPECT_EQ(markers, (std::vector<std::string>{"ready", "usr2-1", "usr1-start-1", "usr1-end-1",
                                               "usr1-start-2", "usr1-end-2", "usr2-2"}))
      << out;
  EXPECT_NE(Output(child).find("usr2 handler broke"), std::string::npos) << Output(child);
  EXPECT_FALSE(child.exited());
  child.Signal(SIGKILL);
  child.WaitExit(kWait);
  testsupport::ChildProcess cleanup("/bin/rm", {"-rf", dir});
  cleanup.WaitExit(kWait);
}

}  // namespace
