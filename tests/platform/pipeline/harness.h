// What the pipeline's tests share: a reader of the process's log records
// (standard output and error turned into one pipe; lines that are not records are passed
// on to the real standard output), a server with routes of the test's choice,
// and a clock the test moves by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/server.h"
#include "platform/pipeline/chain.h"
#include "tests/platform/http/client.h"

namespace platform::pipeline::testing {

struct Record {
  std::string level;
  std::string content;
  bool has_duration = false;
  std::string trace;
};

// Every record the process has written so far; the first call turns standard
// output into a pipe read by a thread of its own, so call it (or Records)
// before anything logs.
void CaptureLog();
std::vector<Record> Records();
// Polls until `match` accepts a record written after `from` records (or the
// deadline passes); returns it.
std::optional<Record> WaitRecord(const std::function<bool(const Record&)>& match, size_t from = 0,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10));
// Records whose content contains `text`, after `from`.
std::vector<Record> RecordsWith(const std::string& text, size_t from = 0);

// Polls `cond` until it holds or the deadline passes.
bool Eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// A monotonic clock moved by the test (and by handlers), for the access log.
struct ManualClock {
  static std::atomic<int64_t> offset_ns;
  static std::chrono::steady_clock::time_point Now() {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(offset_ns.load()));
  }
  static void Advance(std::chrono::nanoseconds d) { offset_ns.fetch_add(d.count()); }
};

// Settings with every switch off: a test switches on what it looks at.
Settings AllOff();

// A server on 127.0.0.1, port 0, two loop threads.
std::unique_ptr<http::Server> NewServer();

// One request on a new connection; fails the test when no answer comes.
http::testing::RawResponse Send(uint16_t port, const std::string& raw);

}  // namespace platform::pipeline::testing
