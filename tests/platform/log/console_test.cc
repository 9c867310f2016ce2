#include "platform/log/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/log/test_util.h"

namespace platform::log {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Bytes waiting in a pipe.
int Pending(int read_fd) {
  int n = 0;
  ioctl(read_fd, FIONREAD, &n);
  return n;
}

// Waits up to `limit` for `done`.
template <typename F>
bool WaitFor(F done, std::chrono::steady_clock::duration limit = seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// Reads `fd` until every write end is closed, pausing 1 ms every
// `pause_every` reads of at most `chunk` bytes (a slow reader), or until
// 60 s have passed without the end (then `ended` stays false, rather than
// the test hanging).
struct Reader {
  Reader(int fd, size_t chunk, int pause_every) {
    thread = std::thread([this, fd, chunk, pause_every] {
      std::vector<char> buf(chunk);
      auto deadline = std::chrono::steady_clock::now() + seconds(60);
      for (int reads = 0;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
          if (std::chrono::steady_clock::now() > deadline) return;
          continue;
        }
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n <= 0) {
          ended = n == 0;
          return;
        }
        received.append(buf.data(), static_cast<size_t>(n));
        if (pause_every > 0 && ++reads % pause_every == 0)
          std::this_thread::sleep_for(milliseconds(1));
      }
    });
  }
  void Join() { thread.join(); }
  std::thread thread;
  std::string received;
  bool ended = false;
};

struct Pipe {
  Pipe() { EXPECT_EQ(pipe(fds), 0); }
  ~Pipe() {
    CloseWrite();
    if (fds[0] >= 0) close(fds[0]);
  }
  void CloseWrite() {
    if (fds[1] >= 0) close(fds[1]);
    fds[1] = -1;
  }
  int fds[2] = {-1, -1};
};

// Only a pipe open for writing gets the lock-free path, and it never
// changes the flags of the descriptor it was given: others share it.
TEST(ConsoleStreamTest, DirectWritesOnlyThroughItsOwnEndOfAPipe) {
  testing::TempDir dir;
  struct Row {
    const char* name;
    std::function<int()> open;  // a descriptor the row owns
    bool direct;
  };
  int sock[2] = {-1, -1};
  Pipe p;
  const Row rows[] = {
      {"pipe, write end", [&] { return dup(p.fds[1]); }, true},
      {"pipe, read end", [&] { return dup(p.fds[0]); }, false},
      {"regular file", [&] { return open((dir / "f").c_str(), O_WRONLY | O_CREAT, 0600); }, false},
      {"/dev/null", [] { return open("/dev/null", O_WRONLY); }, false},
      {"socket",
       [&] {
         EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sock), 0);
         return sock[0];
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int fd = row.open();
    ASSERT_GE(fd, 0);
    const int flags = fcntl(fd, F_GETFL);
    {
      ConsoleStream s(fd);
      EXPECT_EQ(s.writes_directly(), row.direct);
      s.Write("line\n");
      s.Flush();
      EXPECT_EQ(fcntl(fd, F_GETFL), flags);
      EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    }
    close(fd);
  }
  if (sock[1] >= 0) close(sock[1]);
}

// Several threads write numbered records through a pipe whose reader is slow,
// so the pipe is often full: the direct path, the queue and the writer
// thread all take turns. Every record comes out whole (its filler is its
// own, so a record cut into another shows), each thread's records in order,
// none lost or doubled. Most records are short enough for the direct path;
// some are larger than PIPE_BUF, and some must be out before the call
// returns.
TEST(ConsoleStreamTest, ThreadsThroughASlowPipeKeepRecordsWholeOrderedAndComplete) {
  Pipe p;
  Reader reader(p.fds[0], 700, 32);
  constexpr int kThreads = 4, kPerThread = 2000;
  auto size_of = [](int t, int i) -> size_t {
    if (i % 97 == 13) return 3 * PIPE_BUF + static_cast<size_t>(t);
    return static_cast<size_t>((i * 131 + t * 17) % (PIPE_BUF - 40));
  };
  auto record_of = [&](int t, int i) {
    char head[32];
    std::snprintf(head, sizeof head, "t%d-%d-", t, i);
    return std::string(head) +
           std::string(size_of(t, i), static_cast<char>('a' + (t * 7 + i) % 26)) + "\n";
  };
  {
    auto stream = std::make_unique<ConsoleStream>(p.fds[1], 8);
    ASSERT_TRUE(stream->writes_directly());
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) stream->Write(record_of(t, i), /*wait=*/i % 211 == 5);
      });
    }
    for (auto& w : writers) w.join();
  }
  p.CloseWrite();
  reader.Join();
  ASSERT_TRUE(reader.ended) << "the pipe never reached its end: a write end left open";
  std::vector<int> next(kThreads, 0);
  size_t at = 0;
  const std::string& got = reader.received;
  while (at < got.size()) {
    size_t end = got.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "a record without its end";
    std::string line = got.substr(at, end + 1 - at);
    at = end + 1;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d-%d-", &t, &i), 2) << line.substr(0, 80);
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
    ASSERT_EQ(i, next[t]) << "thread " << t << ": a record out of order, lost or doubled";
    ASSERT_EQ(line, record_of(t, i)) << "thread " << t << " record " << i << " not whole";
    ++next[t];
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kPerThread));
}

// With the reader stopped, a caller is held only by the queue's
// back-pressure: the pipe's room, the record the writer thread holds and the
// queue's room go by without waiting, and only a record that must be out
// before its call returns, or one that finds the queue full, waits for the
// reader. Then everything comes out, in order. Either way of filling the
// pipe: one record larger than the pipe (the writer thread's), or short
// records written directly until the pipe is full.
TEST(ConsoleStreamTest, AFullPipeHoldsTheCallerOnlyWhenTheQueueIsFull) {
  constexpr size_t kCapacity = 10;
  struct Row {
    const char* name;
    bool big_first;
  };
  for (const Row& row : {Row{"one record larger than the pipe", true},
                         Row{"short records until the pipe is full", false}}) {
    SCOPED_TRACE(row.name);
    Pipe p;
    const int room = fcntl(p.fds[1], F_GETPIPE_SZ);
    ASSERT_GT(room, 0);
    auto stream = std::make_unique<ConsoleStream>(p.fds[1], kCapacity);
    ASSERT_TRUE(stream->writes_directly());
    std::vector<std::string> sent;
    std::mutex sent_mu;
    auto send = [&](std::string r, bool wait = false) {
      {
        std::lock_guard<std::mutex> lock(sent_mu);
        sent.push_back(r);
      }
      stream->Write(std::move(r), wait);
    };
    std::atomic<bool> filled{false};
    std::thread filler([&] {
      if (row.big_first) {
        send(std::string(2 * static_cast<size_t>(room), 'B') + "\n");
      } else {
        // A page of the pipe takes four of these, the fifth starts the next
        // page; the last one finds the pipe full and goes to the writer
        // thread.
        const long page = sysconf(_SC_PAGESIZE);
        const int fit = room / static_cast<int>(page) * static_cast<int>(page / 1000);
        for (int i = 0; i < fit + 1; ++i) {
          std::string r = "s" + std::to_string(i) + "-";
          send(r + std::string(999 - r.size(), 's') + "\n");
        }
      }
      filled = true;
    });
    ASSERT_TRUE(WaitFor([&] { return filled.load(); })) << "filling the pipe blocked the caller";
    filler.join();
    ASSERT_TRUE(WaitFor([&] { return Pending(p.fds[0]) > room - PIPE_BUF; }));
    // The queue takes these without waiting for the reader (the writer
    // thread may not have taken the last short record yet: one place less).
    const size_t room_in_queue = row.big_first ? kCapacity : kCapacity - 1;
    std::atomic<bool> queued{false};
    std::thread queuer([&] {
      for (size_t i = 0; i < room_in_queue; ++i) send("q" + std::to_string(i) + "\n");
      queued = true;
    });
    EXPECT_TRUE(WaitFor([&] { return queued.load(); }))
        << "a caller waited while the queue had room";
    queuer.join();
    // Now a record that must be out when its call returns waits for the
    // reader; so does one that finds the queue full (known to be full only
    // when the writer thread surely holds its batch).
    std::atomic<int> past{0};
    std::thread blocked([&] {
      if (row.big_first) {
        send("over\n");
        ++past;
      }
      send("must be out\n", /*wait=*/true);
      ++past;
    });
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(past.load(), 0) << "a record went by a full pipe and a full queue";
    Reader reader(p.fds[0], 65536, 0);
    const int want_past = row.big_first ? 2 : 1;
    ASSERT_TRUE(WaitFor([&] { return past.load() == want_past; }))
        << "the reader made room, the caller still waits";
    blocked.join();
    stream.reset();
    p.CloseWrite();
    reader.Join();
    ASSERT_TRUE(reader.ended);
    std::string want;
    for (const auto& r : sent) want += r;
    EXPECT_TRUE(reader.received == want) << "records lost, doubled or reordered";
  }
}

// Stop closes the stream's own end of the pipe, so that once the owner
// closes the shared descriptor the reader sees the end; later records are
// still written, by their callers.
TEST(ConsoleStreamTest, AfterStopTheReaderSeesTheEndOnceTheSharedDescriptorCloses) {
  Pipe p;
  Reader reader(p.fds[0], 65536, 0);
  ConsoleStream stream(p.fds[1]);
  ASSERT_TRUE(stream.writes_directly());
  stream.Write("before\n");
  stream.Stop();
  stream.Write("after\n");
  p.CloseWrite();
  reader.Join();
  EXPECT_TRUE(reader.ended) << "a write end of the pipe is still open";
  EXPECT_EQ(reader.received, "before\nafter\n");
}

}  // namespace
}  // namespace platform::log
