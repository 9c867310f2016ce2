// The process's call queue: one thread while it has holders, completions on
// that thread, a clean stop when the last holder goes (also from the queue's
// own thread), and calls through the chain resumed on the caller's executor.
#include "platform/rpc/call_queue.h"

#include <dirent.h>
#include <grpcpp/alarm.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/rpc/call.h"
#include "platform/rpc/dial.h"
#include "platform/rpc/testing/single_channel.h"
#include "tests/platform/rpc/test_server.h"

namespace platform::rpc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string ThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Threads of this process that carry the queue thread's name.
int QueueThreads() {
  int n = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  while (dirent* e = readdir(tasks)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    n += name == "rpc-queue";
  }
  closedir(tasks);
  return n;
}

// A joined thread leaves the task list a moment after the join returns.
bool QueueThreadsBecome(int want) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (QueueThreads() != want) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Tells where and how it completed; may hold a reference to the queue.
class Recorder final : public QueueTag {
 public:
  struct Seen {
    bool ok = false;
    std::string thread;
  };
  std::shared_ptr<CallQueue> keep;
  std::promise<Seen> done;

  void Complete(bool ok) override {
    std::unique_ptr<Recorder> self(this);
    keep.reset();
    done.set_value({ok, ThreadName()});
  }
};

TEST(CallQueue, OneQueueAndThreadWhileHeldNoneAfter) {
  ASSERT_EQ(QueueThreads(), 0);
  auto a = CallQueue::Acquire();
  auto b = CallQueue::Acquire();
  EXPECT_EQ(a, b);
  EXPECT_EQ(QueueThreads(), 1);
  a.reset();
  EXPECT_EQ(QueueThreads(), 1);
  b.reset();
  EXPECT_TRUE(QueueThreadsBecome(0));
}

TEST(CallQueue, TagsCompleteOnTheQueueThreadAndTheLastHolderMayBeATag) {
  struct Row {
    const char* name;
    bool tag_holds_last;
  };
  const Row rows[] = {{"the test holds the queue", false},
                      {"the tag holds the last reference", true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto queue = CallQueue::Acquire();
    auto* tag = new Recorder;
    std::future<Recorder::Seen> seen = tag->done.get_future();
    if (r.tag_holds_last) tag->keep = queue;
    grpc::Alarm alarm;
    alarm.Set(queue->cq(), std::chrono::system_clock::now(), tag);
    if (r.tag_holds_last) queue.reset();
    ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
    const Recorder::Seen got = seen.get();
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.thread, "rpc-queue");
    queue.reset();
    EXPECT_TRUE(QueueThreadsBecome(0));
  }
  // A queue started after those works as the first did.
  auto queue = CallQueue::Acquire();
  auto* tag = new Recorder;
  std::future<Recorder::Seen> seen = tag->done.get_future();
  grpc::Alarm alarm;
  alarm.Set(queue->cq(), std::chrono::system_clock::now(), tag);
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(seen.get().thread, "rpc-queue");
}

// Request bytes sent as they are; the answer kept as it came.
class Bytes final : public UnaryMessages {
 public:
  explicit Bytes(std::string request) : request_(std::move(request)) {}
  Result<std::string> EncodeRequest() const override { return request_; }
  Error DecodeAnswer(std::string_view bytes) override {
    answer_.assign(bytes);
    return {};
  }
  std::string RequestText() const override { return request_; }
  std::string AnswerText() const override { return answer_; }
  const std::string& answer() const { return answer_; }

 private:
  std::string request_;
  std::string answer_;
};

// Calls from several executors at once each come back to their own executor
// with their own answer, and the queue stops with the last client and
// connection.
TEST(CallQueue, CallsResumeOnTheirCallersExecutor) {
  struct Row {
    const char* name;
    bool dialled;  // a real connection (watches on the queue) or one channel
    int executors;
    int calls_each;
  };
  const Row rows[] = {
      {"one call, one channel", false, 1, 1},
      {"64 calls from 2 executors, one channel", false, 2, 32},
      {"64 calls from 2 executors, dialled", true, 2, 32},
  };
  testing::TestServer server;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(QueueThreadsBecome(0));
    std::shared_ptr<ClientConn> conn;
    if (r.dialled) {
      auto dialled = Dial("direct:///" + server.address());
      ASSERT_TRUE(dialled.ok()) << dialled.error().Text();
      conn = *dialled;
    } else {
      conn = testing::DialSingleChannel(server.address());
    }
    auto client = std::make_unique<Client>(conn, ClientOptions{});
    std::vector<std::unique_ptr<asio::io_context>> ios;
    std::vector<std::thread::id> io_threads;
    std::vector<std::thread> threads;
    std::mutex mu;
    std::vector<std::string> failures;
    int wrong_thread = 0, done = 0;
    for (int e = 0; e < r.executors; ++e) {
      ios.push_back(std::make_unique<asio::io_context>());
      asio::io_context& io = *ios.back();
      for (int i = 0; i < r.calls_each; ++i) {
        const std::string request = "call " + std::to_string(e) + "/" + std::to_string(i);
        asio::co_spawn(
            io,
            [&, request]() -> asio::awaitable<void> {
              const std::thread::id before = std::this_thread::get_id();
              Bytes messages(request);
              Error err =
                  co_await client->Invoke(Context::Background(), "/test.Echo/Call", messages);
              std::lock_guard lock(mu);
              if (err) failures.push_back(request + ": " + err.Text());
              if (!err && messages.answer() != request) {
                failures.push_back(request + " answered " + messages.answer());
              }
              if (std::this_thread::get_id() != before || ThreadName() == "rpc-queue") {
                ++wrong_thread;
              }
              ++done;
            },
            asio::detached);
      }
    }
    for (auto& io : ios) threads.emplace_back([&io = *io] { io.run(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(done, r.executors * r.calls_each);
    EXPECT_EQ(wrong_thread, 0);
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_EQ(QueueThreads(), 1);
    client.reset();
    conn.reset();
    EXPECT_TRUE(QueueThreadsBecome(0));
  }
}

}  // namespace
}  // namespace platform::rpc
