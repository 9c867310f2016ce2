#include "platform/process/hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace platform::process {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kDeadline{10000};

enum class Kind { kReturn, kThrowStd, kThrowOther };

// Callbacks that each wait until all of them have started: a list that ran
// them one after another would leave the first waiting for the deadline.
TEST(HookListTest, RunsCallbacksTogetherAndSurvivesFailures) {
  struct Row {
    std::string name;
    std::vector<Kind> kinds;
  };
  const std::vector<Row> rows = {
      {"one", {Kind::kReturn}},
      {"two", {Kind::kReturn, Kind::kReturn}},
      {"eight", std::vector<Kind>(8, Kind::kReturn)},
      {"std exception first", {Kind::kThrowStd, Kind::kReturn, Kind::kReturn}},
      {"foreign exception in the middle", {Kind::kReturn, Kind::kThrowOther, Kind::kReturn}},
      {"all fail", {Kind::kThrowStd, Kind::kThrowOther}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HookList list;
    std::mutex mu;
    std::condition_variable cv;
    size_t started = 0;
    std::atomic<int> saw_all{0};
    std::atomic<int> returned{0};
    const size_t n = row.kinds.size();
    std::vector<HookWaiter> waiters;
    for (Kind kind : row.kinds) {
      waiters.push_back(list.Add([&, kind] {
        {
          std::unique_lock lock(mu);
          ++started;
          cv.notify_all();
          if (cv.wait_for(lock, kDeadline, [&] { return started == n; })) ++saw_all;
        }
        if (kind == Kind::kThrowStd) throw std::runtime_error("hook broke");
        if (kind == Kind::kThrowOther) throw 42;
        ++returned;
      }));
    }
    EXPECT_EQ(list.Pending(), n);
    for (const HookWaiter& w : waiters) EXPECT_FALSE(w.WaitFor(milliseconds(0)));

    list.Run();

    EXPECT_EQ(saw_all.load(), static_cast<int>(n));
    int expected_returns = 0;
    for (Kind k : row.kinds) expected_returns += k == Kind::kReturn ? 1 : 0;
    EXPECT_EQ(returned.load(), expected_returns);
    EXPECT_EQ(list.Pending(), 0u);
    for (const HookWaiter& w : waiters) EXPECT_TRUE(w.WaitFor(milliseconds(0)));
  }
}

// A list runs only what was added since its last run; each waiter covers the
// callbacks added up to its own.
TEST(HookListTest, WaitersFollowRuns) {
  HookList list;
  std::vector<std::string> ran;
  std::mutex mu;
  auto add = [&](std::string name) {
    return list.Add([&, name] {
      std::lock_guard lock(mu);
      ran.push_back(name);
    });
  };

  HookWaiter a = add("a");
  list.Run();
  EXPECT_TRUE(a.WaitFor(milliseconds(0)));
  EXPECT_EQ(ran, std::vector<std::string>{"a"});

  HookWaiter b = add("b");
  HookWaiter c = add("c");
  EXPECT_TRUE(a.WaitFor(milliseconds(0)));
  EXPECT_FALSE(b.WaitFor(milliseconds(0)));
  EXPECT_FALSE(c.WaitFor(milliseconds(0)));

  // A waiter blocked in another thread is released by the run.
  std::atomic<bool> released{false};
  std::thread waiter([&] {
    c.Wait();
    released = true;
  });
  list.Run();
  waiter.join();
  EXPECT_TRUE(released.load());
  EXPECT_TRUE(b.WaitFor(milliseconds(0)));
  std::sort(ran.begin() + 1, ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));

  // Running an empty list does nothing and returns.
  list.Run();
  EXPECT_EQ(ran.size(), 3u);
  EXPECT_TRUE(HookWaiter().WaitFor(milliseconds(0)));
}

// A callback added while the list runs belongs to the next run, and its
// waiter stays blocked until then.
TEST(HookListTest, AddDuringRunWaitsForNextRun) {
  HookList list;
  std::mutex mu;
  std::condition_variable cv;
  bool first_started = false;
  bool release_first = false;
  std::atomic<int> second_runs{0};
  list.Add([&] {
    std::unique_lock lock(mu);
    first_started = true;
    cv.notify_all();
    cv.wait_for(lock, kDeadline, [&] { return release_first; });
  });

  std::thread runner([&] { list.Run(); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kDeadline, [&] { return first_started; }));
  }
  HookWaiter second;
  std::thread adder([&] { second = list.Add([&] { ++second_runs; }); });
  {
    std::lock_guard lock(mu);
    release_first = true;
  }
  cv.notify_all();
  runner.join();
  adder.join();

  EXPECT_EQ(second_runs.load(), 0);
  EXPECT_EQ(list.Pending(), 1u);
  EXPECT_FALSE(second.WaitFor(milliseconds(0)));
  list.Run();
  EXPECT_EQ(second_runs.load(), 1);
  EXPECT_TRUE(second.WaitFor(milliseconds(0)));
}

// The process-wide lists are distinct.
TEST(HookListTest, ProcessWideListsAreSeparate) {
  std::atomic<int> drained{0};
  std::atomic<int> shut{0};
  HookWaiter d = AddDrainHook([&] { ++drained; });
  HookWaiter s = AddShutdownHook([&] { ++shut; });
  RunDrainHooks();
  EXPECT_TRUE(d.WaitFor(milliseconds(0)));
  EXPECT_FALSE(s.WaitFor(milliseconds(0)));
  EXPECT_EQ(drained.load(), 1);
  EXPECT_EQ(shut.load(), 0);
  RunShutdownHooks();
  EXPECT_TRUE(s.WaitFor(milliseconds(0)));
  EXPECT_EQ(shut.load(), 1);
  EXPECT_EQ(drained.load(), 1);
}

}  // namespace
}  // namespace platform::process
