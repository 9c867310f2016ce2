// The console stream on a loop thread: records of a round are joined into
// few writes, each record whole, and nothing waits for a slow reader or is
// lost when the round never ends.
#include "platform/log/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/loop_round.h"
#include "tests/platform/log/test_util.h"

namespace platform::log {
namespace {

using std::chrono::seconds;
using testing::Pending;
using testing::ReadToEnd;

// A loop round run by hand: what is put off to its end waits in `deferred`
// until the test ends the round.
struct HandRound {
  std::vector<std::function<void()>> deferred;
  platform::LoopRound round{[this](std::function<void()> fn) { deferred.push_back(std::move(fn)); }};

  void End() {
    auto fns = std::move(deferred);
    deferred.clear();
    for (auto& fn : fns) fn();
  }
};

// A socket pair that keeps each write a message of its own, so that a test
// sees exactly how the stream cut its writes.
struct MessagePair {
  int fds[2] = {-1, -1};
  MessagePair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0); }
  ~MessagePair() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  // The writes that have arrived, one string each.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    char buf[1 << 16];
    for (ssize_t n; (n = recv(fds[0], buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
      out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

// Record i, all of the same length for a given padding.
std::string Record(int i, size_t pad = 20) {
  char head[16];
  snprintf(head, sizeof head, "r%04d-", i);
  return head + std::string(pad, 'x') + "\n";
}

std::string Joined(int from, int to, size_t pad = 20) {
  std::string s;
  for (int i = from; i < to; ++i) s += Record(i, pad);
  return s;
}

TEST(ConsoleRound, ShortRecordsOfARoundGoOutInOneWriteAtItsEnd) {
  MessagePair pair;
  auto stream = std::make_shared<ConsoleStream>(pair.fds[1]);
  HandRound round;
  for (int i = 0; i < 5; ++i) stream->Write(Record(i));
  EXPECT_TRUE(pair.Messages().empty()) << "written before the round ended";
  EXPECT_EQ(round.deferred.size(), 1u) << "one end-of-round call for the whole round";
  round.End();
  EXPECT_EQ(pair.Messages(), std::vector<std::string>{Joined(0, 5)});
  // The next round starts afresh.
  stream->Write(Record(5));
  ASSERT_EQ(round.deferred.size(), 1u);
  round.End();
  EXPECT_EQ(pair.Messages(), std::vector<std::string>{Record(5)});
}

// Where a round's writes are cut: never inside a record, never above
// PIPE_BUF on a pipe or socket, and always in the order written.
TEST(ConsoleRound, WritesAreCutBetweenRecordsAndKeepTheirOrder) {
  const size_t per = 200;  // bytes of padding per record
  const size_t record_size = Record(0, per).size();
  const int per_write = static_cast<int>(PIPE_BUF / record_size);
  struct Case {
    const char* name;
    int records;
  };
  for (const Case& c : {Case{"just below a write's worth", per_write},
                        Case{"three writes' worth", 3 * per_write + 1}}) {
    SCOPED_TRACE(c.name);
    MessagePair pair;
    auto stream = std::make_shared<ConsoleStream>(pair.fds[1]);
    HandRound round;
    for (int i = 0; i < c.records; ++i) stream->Write(Record(i, per));
    round.End();
    std::vector<std::string> messages = pair.Messages();
    std::string all;
    for (const std::string& m : messages) {
      EXPECT_LE(m.size(), size_t{PIPE_BUF});
      EXPECT_EQ(m.size() % record_size, 0u) << "a record cut between writes";
      all += m;
    }
    EXPECT_EQ(all, Joined(0, c.records, per));
    EXPECT_EQ(messages.size(), static_cast<size_t>((c.records + per_write - 1) / per_write));
  }
}

// A record that is too long to join, or that must be out before Write
// returns, comes after what the thread gathered before it.
TEST(ConsoleRound, RecordsThatAreNotGatheredKeepTheThreadsOrder) {
  const std::string big(2 * PIPE_BUF, 'B');
  struct Case {
    const char* name;
    std::string record;
    bool wait;
  };
  for (const Case& c : {Case{"longer than one write", big + "\n", false},
                        Case{"waited for", "waited\n", true}}) {
    SCOPED_TRACE(c.name);
    MessagePair pair;
    auto stream = std::make_shared<ConsoleStream>(pair.fds[1]);
    HandRound round;
    stream->Write(Record(0));
    stream->Write(Record(1));
    stream->Write(c.record, c.wait);
    if (!c.wait) stream->Flush();
    std::string all;
    for (const std::string& m : pair.Messages()) all += m;
    EXPECT_EQ(all, Joined(0, 2) + c.record);
    // The round's end, when it comes, finds nothing left to write.
    round.End();
    EXPECT_TRUE(pair.Messages().empty());
  }
}

// A loop that stops before its round ends must not lose the round's records:
// Flush writes them, and so does Stop; the late end of the round, after the
// stream's owner has let it go, writes nothing twice.
TEST(ConsoleRound, FlushAndStopWriteARoundThatNeverEnds) {
  for (bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "Stop" : "Flush");
    MessagePair pair;
    auto stream = std::make_shared<ConsoleStream>(pair.fds[1]);
    HandRound round;
    for (int i = 0; i < 3; ++i) stream->Write(Record(i));
    if (by_stop) {
      stream->Stop();
      stream.reset();  // only the pending end of the round holds it now
    } else {
      stream->Flush();
    }
    std::string all;
    for (const std::string& m : pair.Messages()) all += m;
    EXPECT_EQ(all, Joined(0, 3));
    round.End();
    EXPECT_TRUE(pair.Messages().empty());
  }
}

// A loop that stops drops what it put off unrun: the round's records still
// come out, without a Flush, and the next round is put off anew.
TEST(ConsoleRound, ARoundDroppedUnrunLosesNothing) {
  MessagePair pair;
  auto stream = std::make_shared<ConsoleStream>(pair.fds[1]);
  HandRound round;
  for (int i = 0; i < 3; ++i) stream->Write(Record(i));
  ASSERT_EQ(round.deferred.size(), 1u);
  round.deferred.clear();  // the loop is gone
  std::string all;
  auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (all != Joined(0, 3) && std::chrono::steady_clock::now() < deadline) {
    for (const std::string& m : pair.Messages()) all += m;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(all, Joined(0, 3));
  stream->Write(Record(3));
  ASSERT_EQ(round.deferred.size(), 1u) << "no new round put off after the dropped one";
  round.End();
  EXPECT_EQ(pair.Messages(), std::vector<std::string>{Record(3)});
}

// A reader that has stopped reading must not hold the loop thread at the
// round's end: what the pipe cannot take goes to the writer thread, and
// comes out whole and in order once the reader reads again.
TEST(ConsoleRound, TheEndOfARoundDoesNotWaitForASlowReader) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int capacity = fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  // Fill the pipe without blocking.
  int flags = fcntl(fds[1], F_GETFL);
  fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
  const std::string filler(static_cast<size_t>(capacity), 'f');
  ASSERT_EQ(write(fds[1], filler.data(), filler.size()), static_cast<ssize_t>(capacity));
  fcntl(fds[1], F_SETFL, flags);

  auto stream = std::make_shared<ConsoleStream>(fds[1]);
  auto loop = std::async(std::launch::async, [&] {
    HandRound round;
    for (int i = 0; i < 10; ++i) stream->Write(Record(i));
    round.End();
  });
  // Not ASSERT: the reader below must still run for the loop to end.
  EXPECT_EQ(loop.wait_for(seconds(10)), std::future_status::ready)
      << "the loop thread waited for the reader";
  EXPECT_EQ(Pending(fds[0]), capacity);

  std::string received;
  std::thread reader = ReadToEnd(fds[0], received);
  loop.wait();
  stream->Stop();
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(received, filler + Joined(0, 10));
}

// More records in one round than the queue holds: the loop thread writes
// them as it goes rather than waiting for an end it has not reached.
TEST(ConsoleRound, ARoundLongerThanTheQueueIsWrittenAsItGoes) {
  MessagePair pair;
  auto stream = std::make_shared<ConsoleStream>(pair.fds[1], /*capacity=*/4);
  auto loop = std::async(std::launch::async, [&] {
    HandRound round;
    for (int i = 0; i < 50; ++i) stream->Write(Record(i, 2));
    round.End();
  });
  ASSERT_EQ(loop.wait_for(seconds(10)), std::future_status::ready);
  std::string all;
  for (const std::string& m : pair.Messages()) all += m;
  EXPECT_EQ(all, Joined(0, 50, 2));
}

// A real loop of two threads, tasks that each write a run of records of
// varied length (some above PIPE_BUF, some waited for) and a reader that
// reads a little at a time: every record arrives whole, once, and each
// task's records in their order.
TEST(ConsoleRound, TwoLoopThreadsKeepRecordsWholeOrderedAndComplete) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string received;
  std::thread reader = ReadToEnd(fds[0], received, /*slow_chunk=*/700);
  constexpr int kTasks = 400, kPerTask = 6;
  auto line = [](int task, int i) {
    size_t pad = static_cast<size_t>((task * 131 + i * 977) % 6000);
    return "t" + std::to_string(task) + "-" + std::to_string(i) + "-" + std::string(pad, 'y') + "\n";
  };
  {
    auto stream = std::make_shared<ConsoleStream>(fds[1]);
    boost::asio::io_context io(2);
    for (int task = 0; task < kTasks; ++task) {
      boost::asio::post(io, [&, task] {
        for (int i = 0; i < kPerTask; ++i) stream->Write(line(task, i), /*wait=*/i == 3 && task % 7 == 0);
      });
    }
    auto run = [&io] {
      platform::LoopRound round([&io](std::function<void()> fn) { boost::asio::defer(io, std::move(fn)); });
      io.run();
    };
    std::thread second(run);
    run();
    second.join();
    stream->Stop();
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);
  std::vector<int> next(kTasks, 0);
  size_t pos = 0, lines = 0;
  while (pos < received.size()) {
    size_t end = received.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << "a record without its end";
    std::string text = received.substr(pos, end + 1 - pos);
    pos = end + 1;
    int task = -1, i = -1;
    ASSERT_EQ(sscanf(text.c_str(), "t%d-%d-", &task, &i), 2) << text.substr(0, 80);
    ASSERT_TRUE(task >= 0 && task < kTasks) << text.substr(0, 80);
    ASSERT_EQ(i, next[static_cast<size_t>(task)]) << "task " << task << " out of order or lost";
    ASSERT_EQ(text, line(task, i)) << "a record cut or mixed with another";
    ++next[static_cast<size_t>(task)];
    ++lines;
  }
  EXPECT_EQ(lines, size_t{kTasks * kPerTask});
}

}  // namespace
}  // namespace platform::log
