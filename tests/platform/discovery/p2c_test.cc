#include "platform/discovery/p2c.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace platform::discovery {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSec = 1'000'000'000;

// A hand-driven clock, a seeded or scripted random source and a record sink.
struct Rig {
  std::atomic<int64_t> now{1000 * kSec};
  std::mt19937_64 gen{42};
  std::vector<uint64_t> script;  // when set, draws repeat this sequence
  size_t next = 0;
  std::mutex records_mu;
  std::vector<std::string> records;

  PickerOptions Options() {
    PickerOptions o;
    o.now = [this] { return now.load(); };
    o.random = [this]() -> uint64_t {
      if (script.empty()) return gen();
      return script[next++ % script.size()];
    };
    o.stat = [this](std::string_view s) {
      std::lock_guard lock(records_mu);
      records.emplace_back(s);
    };
    return o;
  }
  void Advance(int64_t ns) { now += ns; }
};

std::vector<Server> Servers(size_t n) {
  std::vector<Server> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(
        Server{reinterpret_cast<void*>(i + 1), "10.0.0." + std::to_string(i + 1) + ":9000"});
  }
  return out;
}

TEST(P2cOutcome, FailureCodes) {
  for (int code : {-1, 0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 16, 30102}) {
    EXPECT_EQ(OutcomeOfStatus(code), Outcome::kAccepted) << code;
  }
  for (int code : {4, 12, 13, 14, 15}) EXPECT_EQ(OutcomeOfStatus(code), Outcome::kFailed) << code;
}

TEST(P2cPicker, EmptyAndSingleServer) {
  Rig rig;
  P2cPicker empty({}, rig.Options());
  EXPECT_FALSE(empty.Pick().has_value());

  P2cPicker one(Servers(1), rig.Options());
  for (int i = 0; i < 3; ++i) {
    auto p = one.Pick();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->slot, 0u);
    EXPECT_EQ(p->handle, reinterpret_cast<void*>(1));
  }
  EXPECT_EQ(one.State(0).inflight, 3);
  EXPECT_EQ(one.State(0).requests, 3);
  one.Done(0, Outcome::kFailed, milliseconds(5));
  EXPECT_EQ(one.State(0).inflight, 2);
  one.Done(7, Outcome::kAccepted, milliseconds(5));  // unknown slot: ignored
  EXPECT_EQ(one.State(0).inflight, 2);
}

// Three servers, one of which always fails: it must get fewer calls than
// each healthy one, but some, so that its recovery would be seen; neither
// healthy server may starve. Clock and random draws are the rig's, so the
// counts are the same on every run.
TEST(P2cPicker, FailingServerGetsFewerCallsButSome) {
  struct Row {
    const char* name;
    int calls;
    int64_t step;             // clock advance per call
    int window;               // calls kept in flight at once
    int64_t healthy_latency;  // plus up to `jitter`
    int64_t jitter;
    int64_t failing_latency;
    int min_failing;
  };
  const Row rows[] = {
      {"fails fast, one at a time", 30000, kMs, 1, 5 * kMs, 0, 1 * kMs, 15},
      {"fails fast, eight in flight", 30000, kMs, 8, 5 * kMs, 0, 1 * kMs, 15},
      {"fails slowly, eight in flight", 30000, kMs, 8, 5 * kMs, 0, 30 * kMs, 15},
      {"jittered answers, one at a time", 30000, kMs, 1, 200'000, 400'000, 50'000, 15},
      // A fresh set and a short burst: the one-second rule never comes in.
      {"burst after a rebuild", 600, 300'000, 1, 200'000, 200'000, 50'000, 1},
      {"burst after a rebuild, four in flight", 600, 100'000, 4, 200'000, 200'000, 50'000, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    std::mt19937_64 jitter(7);
    P2cPicker picker(Servers(3), rig.Options());
    std::array<int, 3> calls{};
    std::vector<size_t> open;
    for (int i = 0; i < row.calls; ++i) {
      auto p = picker.Pick();
      ASSERT_TRUE(p.has_value());
      ++calls[p->slot];
      open.push_back(p->slot);
      rig.Advance(row.step);
      if (static_cast<int>(open.size()) >= row.window) {
        size_t slot = open.front();
        open.erase(open.begin());
        if (slot == 2) {
          picker.Done(slot, Outcome::kFailed, nanoseconds(row.failing_latency));
        } else {
          const int64_t extra =
              row.jitter == 0 ? 0
                              : static_cast<int64_t>(jitter() % static_cast<uint64_t>(row.jitter));
          picker.Done(slot, Outcome::kAccepted, nanoseconds(row.healthy_latency + extra));
        }
      }
    }
    const std::string counts =
        std::to_string(calls[0]) + " " + std::to_string(calls[1]) + " " + std::to_string(calls[2]);
    EXPECT_GE(calls[2], row.min_failing) << counts;
    EXPECT_LT(calls[2] * 10, calls[0]) << counts;
    EXPECT_LT(calls[2] * 10, calls[1]) << counts;
    // The healthy pair shares the work.
    EXPECT_GT(calls[0] * 3, row.calls) << counts;
    EXPECT_GT(calls[1] * 3, row.calls) << counts;
  }
}

// Two servers, the pair always (0, 1): slot 1 has not answered yet, so
// however fast or slow slot 0 was, slot 1 gets the next call.
TEST(P2cPicker, UntriedServerIsTriedBeforeOneThatAnswered) {
  struct Row {
    const char* name;
    int64_t latency;
    Outcome outcome;
  };
  const Row rows[] = {
      {"answered in a microsecond", 1000, Outcome::kAccepted},
      {"answered in a millisecond", kMs, Outcome::kAccepted},
      {"answered in a second", kSec, Outcome::kAccepted},
      {"failed fast", 1000, Outcome::kFailed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    rig.script = {0};
    P2cPicker picker(Servers(2), rig.Options());
    ASSERT_EQ(picker.Pick()->slot, 0u);  // a tie: the first of the pair
    picker.Done(0, row.outcome, nanoseconds(row.latency));
    EXPECT_LT(picker.State(1).load, picker.State(0).load);
    EXPECT_EQ(picker.Pick()->slot, 1u);
  }
}

// Two servers, the pair always (0, 1): slot 0 answers in 1 ms, slot 1 took an
// hour, so even its aged figure stays the heavier; it is chosen anyway once
// it has gone unchosen over 1 s.
TEST(P2cPicker, MoreLoadedChosenAfterOneSecondUnchosen) {
  struct Row {
    int64_t since_answers;
    size_t want;
  };
  const Row rows[] = {
      {500 * kMs, 0},
      {kSec, 0},
      {kSec + 1, 1},
      {5 * kSec, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.since_answers);
    Rig rig;
    rig.script = {0};
    P2cPicker picker(Servers(2), rig.Options());
    ASSERT_EQ(picker.Pick()->slot, 0u);
    ASSERT_EQ(picker.Pick()->slot, 1u);
    picker.Done(0, Outcome::kAccepted, milliseconds(1));
    picker.Done(1, Outcome::kAccepted, std::chrono::hours(2));
    ASSERT_LT(picker.State(0).load, picker.State(1).load);
    rig.Advance(row.since_answers);
    EXPECT_EQ(picker.Pick()->slot, row.want);
    picker.Done(row.want, Outcome::kAccepted, milliseconds(1));
    // Right after a forced choice the lighter one wins again.
    EXPECT_EQ(picker.Pick()->slot, 0u);
  }
}

// Slot 0 answers in 1 ms every 10 ms; slot 1 answered once in 100 ms. Its
// figure fades while it is left aside, so it is tried again before the
// one-second rule would bring it in, but not at once.
TEST(P2cPicker, ServerLeftAsideIsTriedAgainBeforeOneSecond) {
  Rig rig;
  rig.script = {0};
  P2cPicker picker(Servers(2), rig.Options());
  ASSERT_EQ(picker.Pick()->slot, 0u);
  ASSERT_EQ(picker.Pick()->slot, 1u);
  picker.Done(0, Outcome::kAccepted, milliseconds(1));
  picker.Done(1, Outcome::kAccepted, milliseconds(100));
  const int64_t t0 = rig.now;
  int64_t again = -1;
  while (rig.now - t0 <= kSec) {
    rig.Advance(10 * kMs);
    auto p = picker.Pick();
    picker.Done(p->slot, Outcome::kAccepted, milliseconds(p->slot == 0 ? 1 : 100));
    if (p->slot == 1) {
      again = rig.now - t0;
      break;
    }
  }
  EXPECT_GT(again, 100 * kMs);
  EXPECT_LT(again, kSec);
}

// A server whose calls all finish; the second call comes `gap` after the
// first and folds its latency in with weight
// max(1 - exp(-gap / 10 s), 1/8); the first answer stands alone.
TEST(P2cPicker, AveragesDecayWithTimeSinceLastFinish) {
  struct Row {
    const char* name;
    int64_t first_latency;
    Outcome first;
    int64_t gap;
    int64_t second_latency;
    Outcome second;
    double want_latency_ms;
    int64_t want_success;
  };
  const Row rows[] = {
      {"first answer stands alone", 100 * kMs, Outcome::kAccepted, 0, 0, Outcome::kAccepted, 100,
       1000},
      {"no time passed: an eighth", 100 * kMs, Outcome::kAccepted, 0, 10 * kMs, Outcome::kAccepted,
       88.75, 1000},
      {"one second: still an eighth", 100 * kMs, Outcome::kAccepted, kSec, 10 * kMs,
       Outcome::kAccepted, 88.75, 1000},
      {"ten seconds", 100 * kMs, Outcome::kAccepted, 10 * kSec, 10 * kMs, Outcome::kAccepted,
       43.109, 1000},
      {"a minute", 100 * kMs, Outcome::kAccepted, 60 * kSec, 10 * kMs, Outcome::kAccepted, 10.223,
       1000},
      {"failure after ten seconds", 100 * kMs, Outcome::kAccepted, 10 * kSec, 400 * kMs,
       Outcome::kFailed, 289.636, 368},
      {"fast failure counts as slow", 1 * kMs, Outcome::kFailed, 0, 0, Outcome::kFailed, 250, 0},
      {"success right after a failure", 1 * kMs, Outcome::kFailed, 0, 10 * kMs, Outcome::kAccepted,
       220, 125},
      {"latency beyond an hour counts as an hour", INT64_MAX, Outcome::kAccepted, 0, 0,
       Outcome::kAccepted, 3'600'000, 1000},
      {"fast failures a minute apart", 1 * kMs, Outcome::kFailed, 60 * kSec, 1 * kMs,
       Outcome::kFailed, 250, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    P2cPicker picker(Servers(1), rig.Options());
    picker.Pick();
    picker.Done(0, row.first, nanoseconds(row.first_latency));
    if (row.second_latency != 0) {
      rig.Advance(row.gap);
      picker.Pick();
      picker.Done(0, row.second, nanoseconds(row.second_latency));
    }
    EXPECT_NEAR(static_cast<double>(picker.State(0).latency_ns) / kMs, row.want_latency_ms, 0.01);
    EXPECT_NEAR(picker.State(0).success, row.want_success, 1);
    EXPECT_EQ(picker.State(0).inflight, 0);
  }
}

// Calls finishing a millisecond apart still move the averages: a server that
// turns fast, or starts failing, shows it within a few calls.
TEST(P2cPicker, FastStreamMovesTheAverages) {
  Rig rig;
  P2cPicker picker(Servers(1), rig.Options());
  picker.Pick();
  picker.Done(0, Outcome::kAccepted, milliseconds(100));
  for (int i = 0; i < 20; ++i) {
    rig.Advance(kMs);
    picker.Pick();
    picker.Done(0, Outcome::kAccepted, milliseconds(10));
  }
  EXPECT_LT(picker.State(0).latency_ns, 20 * kMs);
  for (int i = 0; i < 8; ++i) {
    rig.Advance(kMs);
    picker.Pick();
    picker.Done(0, Outcome::kFailed, milliseconds(1));
  }
  EXPECT_LT(picker.State(0).success, P2cPicker::kHealthySuccess);
  EXPECT_GT(picker.State(0).latency_ns, 150 * kMs);
}

TEST(P2cPicker, StatRecordFormatAndRate) {
  Rig rig;
  rig.script = {0};
  P2cPicker picker(Servers(2), rig.Options());
  const int64_t t0 = rig.now;
  // Loads from untried servers tie, then calls in flight decide: 0, 1, 0.
  EXPECT_EQ(picker.Pick()->slot, 0u);
  EXPECT_EQ(picker.Pick()->slot, 1u);
  EXPECT_EQ(picker.Pick()->slot, 0u);
  rig.now = t0 + 60 * kSec - 1;
  picker.Done(0, Outcome::kAccepted, milliseconds(1));
  EXPECT_TRUE(rig.records.empty());
  rig.now = t0 + 60 * kSec;
  picker.Done(1, Outcome::kAccepted, milliseconds(9));
  ASSERT_EQ(rig.records.size(), 1u);
  // Load: (floor(sqrt(latency in µs)) + 1) * (calls in flight + 1).
  EXPECT_EQ(rig.records[0],
            "p2c - conn: 10.0.0.1:9000, load: 64, reqs: 2; conn: 10.0.0.2:9000, load: 95, reqs: 1");
  EXPECT_EQ(picker.State(0).requests, 0);
  EXPECT_EQ(picker.State(1).requests, 0);

  // Within the next 60 s nothing more, then one record with the new counts.
  std::array<int64_t, 2> picks{};
  rig.now = t0 + 119 * kSec;
  picker.Done(0, Outcome::kAccepted, milliseconds(1));
  for (int i = 0; i < 3; ++i) {
    if (i == 2) rig.now = t0 + 120 * kSec;
    auto p = picker.Pick();
    ++picks[p->slot];
    picker.Done(p->slot, Outcome::kAccepted, milliseconds(1));
    EXPECT_EQ(rig.records.size(), i == 2 ? 2u : 1u);
  }
  ASSERT_EQ(rig.records.size(), 2u);
  EXPECT_EQ(rig.records[1],
            "p2c - conn: 10.0.0.1:9000, load: " + std::to_string(picker.State(0).load) +
                ", reqs: " + std::to_string(picks[0]) + "; conn: 10.0.0.2:9000, load: " +
                std::to_string(picker.State(1).load) + ", reqs: " + std::to_string(picks[1]));
  EXPECT_GT(picks[1], 0);  // unchosen for 59 s, so forced once
}

// Eight threads pick and finish at once; the clock runs a millisecond per
// reading, so several statistics intervals pass during the run.
TEST(P2cPicker, ConcurrentPickAndDone) {
  Rig rig;
  PickerOptions options = rig.Options();
  options.now = [&rig] { return rig.now.fetch_add(kMs); };
  options.random = {};  // the default source, under the picker's lock
  P2cPicker picker(Servers(3), options);
  constexpr int kThreads = 8, kCalls = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&picker] {
      for (int i = 0; i < kCalls; ++i) {
        auto p = picker.Pick();
        if (!p) return;
        picker.Done(p->slot, p->slot == 2 ? Outcome::kFailed : Outcome::kAccepted, milliseconds(2));
      }
    });
  }
  for (auto& t : threads) t.join();

  int64_t total = 0;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(picker.State(i).inflight, 0);
    total += picker.State(i).requests;
  }
  // Every pick is counted once: in a record or still pending.
  const int64_t ran = (rig.now - 1000 * kSec) / kSec;
  EXPECT_GE(rig.records.size(), 1u);
  EXPECT_LE(static_cast<int64_t>(rig.records.size()), ran / 60 + 1);
  for (const std::string& r : rig.records) {
    size_t at = 0;
    while ((at = r.find("reqs: ", at)) != std::string::npos) {
      at += 6;
      total += std::stoll(r.substr(at));
    }
  }
  EXPECT_EQ(total, kThreads * kCalls);
}

}  // namespace
}  // namespace platform::discovery
