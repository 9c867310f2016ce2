/*
 * Checks load shedding end to end: requests go over a local connection to a server running behind
 * the shedder, and the tests read the answer, the caught records and the shedder's figures. A Rig
 * wires a fake clock, a settable CPU figure and the record sinks into one LoadShedding, which
 * server and test share. Load has to run while the CPU figure is still low; only then is the
 * figure set and the request sent. The last test needs no server and watches the periodic record
 * alone.
 */
#include "platform/pipeline/shedding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/pipeline/chain.h"
#include "tests/platform/http/client.h"
#include "tests/platform/pipeline/harness.h"

namespace platform::pipeline {
namespace {

using namespace std::chrono_literals;
using http::testing::GetRequest;
using http::testing::RawConn;
using http::testing::RunningServer;

class FakeClock final : public resilience::Clock {
 public:
  std::chrono::steady_clock::time_point Monotonic() const override {
    // A fixed reading of 1000 s (10^12 ns), so no pass ages out of the window and max_pass can be
    // compared exactly.
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(1'000'000'000'000));
  }
  std::chrono::system_clock::time_point Wall() const override { return {}; }
};

// Collects records that may be written from server threads while the test reads them; the mutex
// covers both sides. Sink captures `this`, so a Records must outlive whatever holds its sink.
struct Records {
  std::mutex mu;
  std::vector<std::string> lines;
  RecordSink Sink() {
    return [this](std::string_view t) {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(t);
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
};

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

http::Handler Status(int status) {
  return [status](http::Request&, http::ResponseWriter& w) -> http::asio::awaitable<void> {
    // With 0 the handler sets no status and the write has to imply 200, which the /get-actions
    // rows rely on.
    if (status) w.WriteHeader(status);
    (void)co_await w.Write("body");
  };
}

http::Handler Throws() {
  return [](http::Request&, http::ResponseWriter&) -> http::asio::awaitable<void> {
    throw std::runtime_error("fault");
    // Unreachable, but it makes the lambda a coroutine: the exception then comes out of the
    // co_await, not out of the plain call that creates the awaitable.
    co_return;
  };
}

// A server whose routes run behind one shedder over a CPU figure the test
// sets, with its records caught. The shedder's clock stands still, so every
// pass lands in one bucket of its window.
struct Rig {
  explicit Rig(bool never_drop = false) {
    stats =
        std::make_shared<StatsCollector>("svc", StatsOptions{nullptr, stats_records.Sink(), 0s});
    SheddingOptions o;
    o.cpu_threshold = 900;
    o.never_drop = never_drop;
    o.cpu = [this] { return cpu.load(); };
    o.clock = &clock;
    o.stats = stats;
    o.error = errors.Sink();
    o.alert = alerts.Sink();
    o.stat = stat.Sink();
    // No periodic records: the ones in `stat` come from the test's own Report calls, so they can
    // be counted.
    o.every = 0s;
    shedding = std::make_shared<LoadShedding>(o);

    http::ServerOptions options;
    options.host = "127.0.0.1";
    auto server = std::make_unique<http::Server>(options);
    server->AddRoute("GET", "/get-actions", Status(0));
    for (int s : {200, 500, 503})
      server->AddRoute("GET", "/status/" + std::to_string(s), Status(s));
    server->AddRoute("GET", "/throws", Throws());
    Settings settings = testing::AllOff();
    settings.middlewares.Shedding = true;
    settings.shedding.shedding = shedding;
    Install(*server, settings);
    srv = std::make_unique<RunningServer>(std::move(server));
  }

  // Ten passes of 10 ms that were in flight together: capacity 1, and a
  // moving average of requests in flight near 3. Then `hold` places stay taken.
  void Load(int hold) {
    // These calls bypass the HTTP layer, so they change the shedder's figures but not the totals
    // in Report. With `hold` at 5, flying goes to 10, back to 0, then to 5.
    auto& s = shedding->shedder();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(s.Allow());
    for (int i = 0; i < 10; ++i) s.Pass(10ms);
    for (int i = 0; i < hold; ++i) ASSERT_TRUE(s.Allow());
  }

  std::optional<http::testing::RawResponse> Get(const std::string& target,
                                                const std::string& extra = "") {
    auto conn = RawConn::Dial(srv->port());
    if (!conn->Send(GetRequest(target, extra))) return std::nullopt;
    return conn->Read();
  }

  // Members are destroyed in reverse order: the server goes first, then the shedder and the
  // collector, and only then the records, the CPU figure and the clock they point to.
  FakeClock clock;
  std::atomic<int64_t> cpu{0};
  Records errors, alerts, stat, stats_records;
  std::shared_ptr<StatsCollector> stats;
  std::shared_ptr<LoadShedding> shedding;
  std::unique_ptr<RunningServer> srv;
};

TEST(SheddingTest, RefusalAnswersAndRecords) {
  Rig rig;
  ASSERT_FALSE(rig.srv->Start());
  rig.Load(5);
  rig.cpu = 950;
  auto resp = rig.Get("/get-actions?x=1", "X-Forwarded-For: 10.9.8.7\r\nUser-Agent: probe/1\r\n");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(resp->body, "");

  const auto errors = rig.errors.Get();
  ASSERT_EQ(errors.size(), 2u);
  const std::string figures =
      "dropreq, cpu: 950, maxPass: 10, minRt: 10.00, hot: false, flying: 5, avgFlying: ";
  EXPECT_EQ(errors[0].rfind(figures, 0), 0u) << errors[0];
  EXPECT_EQ(errors[1], "[http] dropped, /get-actions?x=1 - 10.9.8.7 - probe/1");
  EXPECT_EQ(rig.alerts.Get(), std::vector<std::string>{errors[0]});
  EXPECT_EQ(rig.shedding->Report(),
            "(api) shedding_stat_drop [1m], cpu: 950, total: 1, pass: 0, drop: 1");
  EXPECT_NE(rig.stats->Report().find(", drops: 1, "), std::string::npos);

  // Without X-Forwarded-For the connection's address is the client's; the
  // second refusal finds the process still hot.
  resp = rig.Get("/get-actions");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 503);
  const auto later = rig.errors.Get();
  ASSERT_EQ(later.size(), 4u);
  EXPECT_NE(later[2].find("hot: true"), std::string::npos) << later[2];
  EXPECT_EQ(later[3].rfind("[http] dropped, /get-actions - 127.0.0.1:", 0), 0u) << later[3];
  EXPECT_EQ(later[3].substr(later[3].size() - 3), " - ") << later[3];

  // The figure of the record is the one at the time of writing; a quiet
  // minute writes the plain statistic.
  rig.cpu = 100;
  // The total is 1, not 2, because the previous Report call reset the counts.
  EXPECT_EQ(rig.shedding->Report(),
            "(api) shedding_stat_drop [1m], cpu: 100, total: 1, pass: 0, drop: 1");
  EXPECT_EQ(rig.shedding->Report(),
            "(api) shedding_stat [1m], cpu: 100, total: 0, pass: 0, drop: 0");
  EXPECT_EQ(rig.stat.Get().size(), 3u);
}

TEST(SheddingTest, AllowedRequestsFeedTheShedder) {
  struct Row {
    const char* name;
    std::string target;
    int64_t cpu;
    bool never_drop;
    int want_status;   // 0: the connection is dropped
    bool want_passed;  // the window gained a pass
  };
  // Load(5) leaves more in flight than the capacity of 1, so the first row passes only because 899
  // is below 900, and the last only because of never_drop.
  for (const Row& row : std::vector<Row>{
           {"cpu below the threshold", "/get-actions", 899, false, 200, true},
           {"status set explicitly", "/status/200", 100, false, 200, true},
           {"500 is a pass for the shedder", "/status/500", 100, false, 500, true},
           {"exactly 503 is a failure", "/status/503", 100, false, 503, false},
           {"a fault is a failure", "/throws", 100, false, 0, false},
           {"mode that never drops", "/get-actions", 950, true, 200, true},
       }) {
    SCOPED_TRACE(row.name);
    Rig rig(row.never_drop);
    ASSERT_FALSE(rig.srv->Start());
    rig.Load(5);
    rig.cpu = row.cpu;
    auto resp = rig.Get(row.target);
    if (row.want_status) {
      ASSERT_TRUE(resp);
      EXPECT_EQ(resp->status, row.want_status);
    } else {
      EXPECT_FALSE(resp);
    }
    // The request left the flight with exactly one outcome.
    EXPECT_TRUE(Eventually([&] { return rig.shedding->shedder().Figures().flying == 5; }));
    // Read only after the wait above, as the client can have its answer before the shedder learns
    // the outcome. The ten passes from Load share a bucket with this one: 10 + 1 = 11, or still 10
    // when the request counts as a failure.
    EXPECT_EQ(rig.shedding->shedder().Figures().max_pass, row.want_passed ? 11 : 10);
    EXPECT_EQ(rig.errors.Get(), std::vector<std::string>{});
    EXPECT_EQ(rig.alerts.Get(), std::vector<std::string>{});
    // The statistic counts an admitted request as a pass even where the shedder took it as a
    // failure, so the 503 and the fault also give pass: 1.
    EXPECT_EQ(rig.shedding->Report(), "(api) shedding_stat [1m], cpu: " + std::to_string(row.cpu) +
                                          ", total: 1, pass: 1, drop: 0");
  }
}

TEST(SheddingTest, StatisticTaskRunsUntilItsOwnerGoes) {
  // Declared outside the block so that it outlives the task that writes to it.
  Records stat;
  {
    SheddingOptions o;
    o.cpu = [] { return int64_t{42}; };
    o.stat = stat.Sink();
    o.every = 5ms;
    LoadShedding shedding(o);
    ASSERT_TRUE(Eventually([&] { return stat.Get().size() >= 2; }));
  }
  EXPECT_EQ(stat.Get()[0], "(api) shedding_stat [1m], cpu: 42, total: 0, pass: 0, drop: 0");
}

}  // namespace
}  // namespace platform::pipeline
