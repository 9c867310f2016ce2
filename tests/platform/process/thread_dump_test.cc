// The thread dump: its file name and what it holds.
#include "platform/process/thread_dump.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace platform::process {

// Kept out of line, with external linkage and exported, so that the dump
// can name it.
__attribute__((noinline)) void ParkedForTheDump(std::mutex& mu, std::condition_variable& cv,
                                                const bool& release) {
  std::unique_lock<std::mutex> lock(mu);
  // The predicate reads release under mu and is tested again on each wakeup, so a spurious one
  // leaves the thread parked in this frame.
  cv.wait(lock, [&] { return release; });
}

namespace {

using namespace std::chrono_literals;

TEST(ThreadDumpTest, FileNames) {
  struct Case {
    const char* argv0;
    const char* base;
  };
  for (const Case& c :
       {Case{"/usr/local/bin/action-api", "action-api"}, Case{"action-api", "action-api"},
        Case{"./bin/api/", "api"}, Case{"///", "/"}, Case{"", "."}}) {
    EXPECT_EQ(ProgramBaseName(c.argv0), c.base) << c.argv0;
  }
  // The stamp is month, day, hour, minute and second, two digits each: tm_mon 0 becomes 01, and
  // the whole 0102030405. The year stays unset because the name does not carry it.
  std::tm when{};
  when.tm_mon = 0;  // January
  when.tm_mday = 2;
  when.tm_hour = 3;
  when.tm_min = 4;
  when.tm_sec = 5;
  EXPECT_EQ(DiagnosticFileName("action-api", 4321, "threads", when, ".dump"),
            "action-api-4321-threads-0102030405.dump");
}

TEST(ThreadDumpTest, HoldsAFrameOfEveryThread) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> parked{0};
  std::vector<std::thread> threads;
  // Sized before any thread starts, so each one writes its own element and nothing moves; the
  // joins below make the values visible to the checks.
  std::vector<pid_t> tids(3);
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      tids[i] = static_cast<pid_t>(syscall(SYS_gettid));
      // Raised after the tid is stored but before the wait begins, so a count of 3 alone does not
      // prove the threads are parked.
      parked++;
      ParkedForTheDump(mu, cv, release);
    });
  }
  while (parked.load() < 3) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // into the wait

  const std::string dir = testsupport::MakeTempDir("thread-dump");
  const std::string path = dir + "/dump";
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(WriteThreadDump(path));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // A second dump works as the first (the slots are set up again).
  ASSERT_FALSE(WriteThreadDump(path));
  {
    // Set under mu, so that a thread between testing the predicate and going to sleep cannot miss
    // the notification.
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();

  const std::string text = testsupport::ReadFile(path);
  EXPECT_NE(text.find("(writing this dump)"), std::string::npos) << text;
  EXPECT_EQ(text.find("no answer"), std::string::npos) << text;
  for (pid_t tid : tids) {
    // The newline and the trailing space pin the whole number: thread 12 is not found in the line
    // of thread 123.
    const size_t at = text.find("\nthread " + std::to_string(tid) + " ");
    ASSERT_NE(at, std::string::npos) << tid << "\n" << text;
    const size_t next = text.find("\nthread ", at + 1);
    // For the last section next is npos, which as a length takes the rest of the text. Cutting at
    // the next header keeps another thread's frames from satisfying the checks.
    const std::string section = text.substr(at, next == std::string::npos ? next : next - at);
    EXPECT_NE(section.find("#0 "), std::string::npos) << section;
    EXPECT_NE(section.find("ParkedForTheDump"), std::string::npos) << section;
  }
  std::filesystem::remove_all(dir);
}

TEST(ThreadDumpTest, AFileThatCannotBeCreatedIsAnError) {
  Error err = WriteThreadDump("/nonexistent-dir/dump");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("open /nonexistent-dir/dump"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace platform::process
