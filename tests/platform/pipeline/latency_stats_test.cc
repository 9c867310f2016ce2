/*
 * Checks the latency collector first by itself, then behind a running server. Durations and drops
 * go in through Add and AddDrop, a hand-moved clock sets the length of the window, and Report
 * closes the window, returning the line it also gives to the sink. One test instead lets a short
 * real period drive the reports, to see the background task run and stop with its owner. The last
 * test installs the collector in the middleware chain and reads figures back out of the report
 * text.
 */
#include "platform/pipeline/latency_stats.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <regex>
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
using Time = std::chrono::steady_clock::time_point;

// A clock that moves only when told to.
struct ManualClock {
  std::atomic<int64_t> ns{1'000'000'000};
  Time Now() const { return Time(std::chrono::nanoseconds(ns.load())); }
  void Advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

// Collects what a sink receives.
struct Records {
  std::mutex mu;
  std::vector<std::string> lines;
  // The sink keeps a pointer to this object, so a Records must be declared before the collector
  // that reports into it and so outlive it. The lock covers reports made on another thread while a
  // test calls Get.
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

// Polls `f` until it holds or `limit` passes.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

StatsOptions Options(RecordSink sink, std::chrono::nanoseconds every,
                     ManualClock* clock = nullptr) {
  StatsOptions o;
  o.report = std::move(sink);
  o.every = every;
  // Without a clock, o.now keeps its default. With one, only the pointer is captured, so the clock
  // must outlive the collector.
  if (clock) o.now = [clock] { return clock->Now(); };
  return o;
}

TEST(LatencyStatsTest, ReportOfTheMinute) {
  struct Row {
    const char* name;
    std::vector<int> durations_ms;
    int drops;
    std::chrono::seconds window;
    std::string want;
  };
  std::vector<int> hundred;
  for (int i = 1; i <= 100; ++i) hundred.push_back(i);
  // In the third row 100 requests over 10 s give 10.0/s, and 5050 / 100 gives the average 50.5.
  // The percentiles fit the sorted value at index n * p, counted from zero: index 50 holds 51,
  // index 90 holds 91 and index 99 holds 100. A single request in 60 s is 0.017/s, printed as 0.0.
  for (const Row& row : std::vector<Row>{
           {"nothing counted",
            {},
            0,
            60s,
            "(svc) - qps: 0.0/s, drops: 0, avg time: 0.0ms, med: 0.0ms, 90th: 0.0ms, 99th: "
            "0.0ms, 99.9th: 0.0ms"},
           {"one request",
            {7},
            2,
            60s,
            "(svc) - qps: 0.0/s, drops: 2, avg time: 7.0ms, med: 7.0ms, 90th: 7.0ms, 99th: "
            "7.0ms, 99.9th: 7.0ms"},
           {"a hundred over ten seconds", hundred, 0, 10s,
            "(svc) - qps: 10.0/s, drops: 0, avg time: 50.5ms, med: 51.0ms, 90th: 91.0ms, 99th: "
            "100.0ms, 99.9th: 100.0ms"},
           {"drops only",
            {},
            3,
            60s,
            "(svc) - qps: 0.0/s, drops: 3, avg time: 0.0ms, med: 0.0ms, 90th: 0.0ms, 99th: "
            "0.0ms, 99.9th: 0.0ms"},
       }) {
    SCOPED_TRACE(row.name);
    ManualClock clock;
    Records records;
    StatsCollector c("svc", Options(records.Sink(), 0s, &clock));
    for (int d : row.durations_ms) c.Add(std::chrono::milliseconds(d));
    for (int i = 0; i < row.drops; ++i) c.AddDrop();
    clock.Advance(row.window);
    EXPECT_EQ(c.Report(), row.want);
    // The next minute starts empty.
    clock.Advance(60s);
    c.Add(3ms);
    EXPECT_EQ(c.Report(),
              "(svc) - qps: 0.0/s, drops: 0, avg time: 3.0ms, med: 3.0ms, 90th: 3.0ms, 99th: "
              "3.0ms, 99.9th: 3.0ms");
    auto lines = records.Get();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], row.want);
  }
}

// Threads record into stripes of their own; the report gathers every one of
// them, whichever thread recorded it.
TEST(LatencyStatsTest, ReportGathersEveryThread) {
  ManualClock clock;
  Records records;
  StatsCollector c("svc", Options(records.Sink(), 0s, &clock));
  // 12 * 1000 requests in 60 s are 200.0/s, and the average is 78 / 12 = 6.5. Sorted, each value
  // fills 1000 places, so index 6000 holds 7, index 10800 holds 11 and index 11880 holds 12. A
  // lost thread would shift these figures.
  constexpr int kThreads = 12, kPerThread = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&c, t] {
      // Thread t records t + 1 ms, so the report shows whose were counted.
      for (int i = 0; i < kPerThread; ++i) c.Add(std::chrono::milliseconds(t + 1));
    });
  }
  for (auto& th : threads) th.join();
  clock.Advance(60s);
  EXPECT_EQ(c.Report(),
            "(svc) - qps: 200.0/s, drops: 0, avg time: 6.5ms, med: 7.0ms, 90th: 11.0ms, 99th: "
            "12.0ms, 99.9th: 12.0ms");
  // The clock has not moved since the last report, so this window has zero length as well as no
  // requests; the rate must still print as 0.0.
  EXPECT_EQ(c.Report(),
            "(svc) - qps: 0.0/s, drops: 0, avg time: 0.0ms, med: 0.0ms, 90th: 0.0ms, 99th: "
            "0.0ms, 99.9th: 0.0ms");
}

TEST(LatencyStatsTest, NameFallsBackToHostAndPort) {
  EXPECT_EQ(StatsName("action-api", "0.0.0.0", 8888), "action-api");
  EXPECT_EQ(StatsName("", "0.0.0.0", 8888), "0.0.0.0:8888");
  EXPECT_EQ(StatsName("", "", 0), ":0");
}

TEST(LatencyStatsTest, ReportTaskRunsUntilItsOwnerGoes) {
  Records records;
  {
    StatsCollector c("svc", Options(records.Sink(), 5ms));
    c.Add(1ms);
    // Only one request is added, so two lines mean that a period without requests is reported too.
    ASSERT_TRUE(Eventually([&] { return records.Get().size() >= 2; }));
  }
  // A period far longer than any test: the owner's end must not wait for it.
  const auto start = std::chrono::steady_clock::now();
  { StatsCollector c("svc", Options(records.Sink(), std::chrono::hours(1))); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const auto lines = records.Get();
  EXPECT_EQ(lines[0].rfind("(svc) - qps: ", 0), 0u) << lines[0];
}

// Waits `ms` on the request's executor, then answers.
http::Handler Waits(int ms) {
  return [ms](http::Request&, http::ResponseWriter& w) -> http::asio::awaitable<void> {
    http::asio::steady_timer t(co_await http::asio::this_coro::executor);
    t.expires_after(std::chrono::milliseconds(ms));
    co_await t.async_wait(http::asio::use_awaitable);
    (void)co_await w.Write("ok");
  };
}

// Reads the first number after the name and a colon, so "med: 51.0ms" gives 51.0. A missing field
// gives -1, which none of the expected figures can match.
double Field(const std::string& report, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(report, m, std::regex(name + ": ([0-9.]+)"))) return -1;
  return std::stod(m[1]);
}

TEST(LatencyStatsTest, CountsRoutedRequestsThroughTheChain) {
  struct Row {
    const char* name;
    bool enabled;
    double want_qps;  // 6 routed requests over a minute
  };
  for (const Row& row : std::vector<Row>{{"switch on", true, 0.1}, {"switch off", false, 0.0}}) {
    SCOPED_TRACE(row.name);
    ManualClock clock;
    // No sink is set here; the test uses the string that Report returns. The pointer is shared
    // because the settings hold the collector as well.
    auto collector = std::make_shared<StatsCollector>("svc", Options(nullptr, 0s, &clock));
    http::ServerOptions options;
    options.host = "127.0.0.1";
    auto server = std::make_unique<http::Server>(options);
    server->AddRoute("GET", "/wait", Waits(20));
    Settings settings = testing::AllOff();
    settings.middlewares.Metrics = row.enabled;
    settings.latency_stats.collector = collector;
    Install(*server, settings);
    RunningServer srv(std::move(server));
    ASSERT_FALSE(srv.Start());
    auto conn = RawConn::Dial(srv.port());
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(conn->Send(GetRequest("/wait")));
      auto resp = conn->Read();
      ASSERT_TRUE(resp);
      EXPECT_EQ(resp->status, 200);
    }
    // A path without a route is not the collector's.
    ASSERT_TRUE(conn->Send(GetRequest("/none")));
    ASSERT_TRUE(conn->Read());
    clock.Advance(60s);
    std::string report = collector->Report();
    EXPECT_DOUBLE_EQ(Field(report, "qps"), row.want_qps) << report;
    // The hand-moved clock stands still while the requests run, so these durations must come from
    // another clock. The handler's timer waits at least 20 ms, hence a lower bound and no upper
    // one.
    if (row.enabled) {
      EXPECT_GE(Field(report, "med"), 20.0) << report;
      EXPECT_GE(Field(report, "avg time"), 20.0) << report;
    }
  }
}

}  // namespace
}  // namespace platform::pipeline
