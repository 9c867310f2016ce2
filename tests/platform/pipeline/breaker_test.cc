#include "platform/pipeline/breaker.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <regex>

#include "platform/pipeline/chain.h"
#include "tests/platform/pipeline/harness.h"

namespace platform::pipeline {
namespace {

using namespace testing;
namespace asio = boost::asio;

// Time stands still: no outcome leaves the window during the test.
class StillClock final : public resilience::Clock {
 public:
  std::chrono::steady_clock::time_point Monotonic() const override { return mono_; }
  std::chrono::system_clock::time_point Wall() const override { return wall_; }

 private:
  std::chrono::steady_clock::time_point mono_ = std::chrono::steady_clock::now();
  std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::now();
};

class FixedRandom final : public resilience::Random {
 public:
  double Uniform() override { return value.load(); }
  std::atomic<double> value{0.6};
};

std::atomic<bool> failing{true};
std::atomic<int> runs{0};

asio::awaitable<void> Flaky(http::Request&, http::ResponseWriter& w) {
  runs.fetch_add(1);
  w.WriteHeader(failing.load() ? 503 : 200);
  (void)co_await w.Write("inner");
  co_return;
}

TEST(BreakerTest, OpensOnA503BurstSkipsRefusalsAndClosesAgain) {
  CaptureLog();
  StillClock clock;
  FixedRandom random;
  auto server = NewServer();
  server->AddRoute("GET", "/get-actions", Flaky);
  Settings s;
  s.breaker.options.clock = &clock;
  s.breaker.options.random = &random;
  // Refusals count as drops of the statistics even with their wrapper off.
  StatsOptions quiet;
  quiet.report = [](std::string_view) {};
  quiet.every = std::chrono::nanoseconds(0);
  auto stats = std::make_shared<StatsCollector>("svc", quiet);
  s.latency_stats.collector = stats;
  s.middlewares.Metrics = false;
  Install(*server, s);
  http::testing::RunningServer srv(std::move(server));
  ASSERT_FALSE(srv.Start());
  const std::string request =
      "GET /get-actions?q=1 HTTP/1.1\r\nHost: t\r\nUser-Agent: probe/1\r\n"
      "X-Forwarded-For: 10.0.0.9\r\nConnection: close\r\n\r\n";

  // With the chance drawn at 0.6 the refusal share n/(n+1) of n failures
  // refuses from the second failure on.
  size_t from = Records().size();
  for (int i = 0; i < 2; ++i) {
    auto r = Send(srv.port(), request);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "inner");
  }
  for (int i = 0; i < 3; ++i) {
    auto r = Send(srv.port(), request);
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "") << "refused by the breaker, not by the inner chain";
  }
  EXPECT_EQ(runs.load(), 2);
  EXPECT_NE(stats->Report().find("drops: 3,"), std::string::npos);
  auto dropped =
      WaitRecord([](const Record& r) { return r.content.starts_with("[http] dropped"); }, from);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->content, "[http] dropped, /get-actions?q=1 - 10.0.0.9 - probe/1");
  EXPECT_EQ(dropped->level, "error");
  EXPECT_EQ(dropped->trace, "") << "not bound to the request";
  auto alert = WaitRecord([](const Record& r) { return r.level == "alert"; }, from);
  ASSERT_TRUE(alert);
  const std::string head = "proc(" + std::string(program_invocation_short_name) + "/" +
                           std::to_string(getpid()) +
                           "), callee: GET:///get-actions, breaker is open and requests dropped\n"
                           "last errors:\n";
  EXPECT_NE(alert->content.find(head), std::string::npos) << alert->content;
  EXPECT_TRUE(
      std::regex_search(alert->content, std::regex("last errors:\n\\d\\d:\\d\\d:\\d\\d 503 Service "
                                                   "Unavailable\n\\d\\d:\\d\\d:\\d\\d 503 Service "
                                                   "Unavailable$")))
      << alert->content;

  // Had the three refusals been counted, five failures would refuse 0.83 of
  // requests; two refuse 0.67, so a draw of 0.7 passes.
  random.value = 0.7;
  failing = false;
  auto probe = Send(srv.port(), request);
  EXPECT_EQ(probe.status, 200);
  EXPECT_EQ(runs.load(), 3);
  // Successes close it again: a high draw lets every request through meanwhile.
  random.value = 0.99;
  for (int i = 0; i < 3; ++i) Send(srv.port(), request);
  random.value = 0.6;
  for (int i = 0; i < 5; ++i) {
    auto r = Send(srv.port(), request);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "inner");
  }
  EXPECT_EQ(runs.load(), 11);
}

}  // namespace
}  // namespace platform::pipeline
