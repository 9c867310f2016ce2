/*
 * Turns standard output and error into one pipe, read by a detached thread that parses each line
 * as JSON. An object with a level becomes a Record in a mutex-guarded list; other lines are
 * written on to the saved standard output. The waiting and filtering helpers work on copies of
 * that list, so a test notes its size, causes some logging, then looks only past that index.
 * Server, settings and request helpers supply the rest of an end-to-end test.
 */
#include "tests/platform/pipeline/harness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/json/reader.h"

namespace platform::pipeline::testing {

std::atomic<int64_t> ManualClock::offset_ns{1'000'000'000};

namespace {

struct Capture {
  std::mutex mu;
  std::vector<Record> records;
  int real_stdout = -1;
};

// The first call builds the capture and starts its reader; static initialisation makes this happen
// once even with concurrent callers. The object is never deleted, since the detached thread may
// use it until the process ends.
Capture& State() {
  static Capture* c = [] {
    auto* c = new Capture();
    std::fflush(stdout);
    // gtest's own lines pass through whole.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Duplicated before dup2 replaces descriptor 1, or the passed-through lines would have nowhere
    // to go but back into the pipe.
    c->real_stdout = dup(STDOUT_FILENO);
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    // Error, slow and alert records go to standard error: one pipe for both.
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    std::thread([c, in = fds[0]] {
      std::string buf;
      char chunk[65536];
      for (;;) {
        ssize_t n = read(in, chunk, sizeof chunk);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
        size_t start = 0;
        // One read may end in the middle of a line: from "a\nb" the loop handles "a" and leaves
        // start at 2, and the erase below keeps "b" for the next read to complete.
        for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
          std::string_view line(buf.data() + start, nl - start);
          Result<json::Value> v = json::Parse(line);
          const json::Value* level = v.ok() && v->is_object() ? v->Find("level") : nullptr;
          if (level == nullptr) {
            [[maybe_unused]] ssize_t w = write(c->real_stdout, buf.data() + start, nl - start + 1);
            continue;
          }
          Record r;
          r.level = level->text();
          if (const json::Value* content = v->Find("content")) r.content = content->text();
          r.has_duration = v->Find("duration") != nullptr;
          if (const json::Value* t = v->Find("trace")) r.trace = t->text();
          std::lock_guard<std::mutex> lock(c->mu);
          c->records.push_back(std::move(r));
        }
        buf.erase(0, start);
      }
    }).detach();
    return c;
  }();
  return *c;
}

}  // namespace

void CaptureLog() { (void)State(); }

std::vector<Record> Records() {
  Capture& c = State();
  std::lock_guard<std::mutex> lock(c.mu);
  return c.records;
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    // The condition is tested before the clock, so it runs at least once even with a zero limit.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::optional<Record> WaitRecord(const std::function<bool(const Record&)>& match, size_t from,
                                 std::chrono::milliseconds limit) {
  std::optional<Record> found;
  Eventually(
      [&] {
        std::vector<Record> all = Records();
        for (size_t i = from; i < all.size(); ++i) {
          if (match(all[i])) {
            found = all[i];
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

std::vector<Record> RecordsWith(const std::string& text, size_t from) {
  std::vector<Record> all = Records(), out;
  for (size_t i = from; i < all.size(); ++i) {
    if (all[i].content.find(text) != std::string::npos) out.push_back(all[i]);
  }
  return out;
}

Settings AllOff() {
  Settings s;
  s.middlewares = Middlewares{.Trace = false,
                              .Log = false,
                              .Prometheus = false,
                              .MaxConns = false,
                              .Breaker = false,
                              .Shedding = false,
                              .Timeout = false,
                              .Recover = false,
                              .Metrics = false,
                              .MaxBytes = false,
                              .Gunzip = false};
  return s;
}

std::unique_ptr<http::Server> NewServer() {
  http::ServerOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  o.threads = 2;
  return std::make_unique<http::Server>(o);
}

http::testing::RawResponse Send(uint16_t port, const std::string& raw) {
  auto conn = http::testing::RawConn::Dial(port);
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void; after a failure the
  // caller gets a default response.
  EXPECT_TRUE(conn && conn->Send(raw));
  std::optional<http::testing::RawResponse> r = conn ? conn->Read() : std::nullopt;
  EXPECT_TRUE(r.has_value()) << raw;
  return r.value_or(http::testing::RawResponse{});
}

}  // namespace platform::pipeline::testing
