/*
 * Sends requests through a server with default settings and reads the counters and histogram they
 * leave behind, first with collection off, then on. The metrics belong to the whole process, so
 * the test turns collection off itself before its first request and takes its exact counts only
 * after turning it off again. The text exposition is checked last, against the same requests.
 */
#include "platform/pipeline/request_metrics.h"

#include <gtest/gtest.h>

#include "platform/metrics/metrics.h"
#include "platform/pipeline/chain.h"
#include "tests/platform/pipeline/harness.h"

namespace platform::pipeline {
namespace {

using namespace testing;
namespace asio = boost::asio;

asio::awaitable<void> Status(http::Request& req, http::ResponseWriter& w) {
  // Code 0 writes no header at all, so the request ends with the server's own 200, the label
  // expected below.
  int status = std::stoi(req.Param("code"));
  if (status != 0) w.WriteHeader(status);
  co_return;
}

TEST(RequestMetricsTest, RecordedWithRouteLabelsOnlyWhileCollectionIsOn) {
  CaptureLog();
  const RequestMetrics& m = DefaultRequestMetrics();
  auto server = NewServer();
  server->AddRoute("GET", "/code/:code", Status);
  Install(*server, Settings{});
  http::testing::RunningServer srv(std::move(server));
  ASSERT_FALSE(srv.Start());
  auto get = [&](const std::string& target) {
    Send(srv.port(), "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  };

  metrics::DisableCollectionForTest();
  get("/code/0");
  EXPECT_EQ(m.codes->Value({"/code/:code", "200", "GET"}), 0u);
  EXPECT_EQ(m.duration->Find({"/code/:code", "GET"}), nullptr);

  metrics::EnableCollection();
  get("/code/0");
  get("/code/0?again");
  get("/code/503");
  get("/nowhere");  // no route: no metrics
  metrics::DisableCollectionForTest();
  // Two requests count here because the label is the route pattern, without the query: /code/0 and
  // /code/0?again fall together.
  EXPECT_EQ(m.codes->Value({"/code/:code", "200", "GET"}), 2u);
  EXPECT_EQ(m.codes->Value({"/code/:code", "503", "GET"}), 1u);
  const auto* series = m.duration->Find({"/code/:code", "GET"});
  ASSERT_NE(series, nullptr);
  // Durations are not split by status: the two 200s and the 503 share one series.
  EXPECT_EQ(series->Count(), 3u);

  std::string text = metrics::DefaultRegistry().Expose();
  for (std::string_view want : {
           "# HELP http_server_requests_duration_ms http server requests duration(ms).\n"
           "# TYPE http_server_requests_duration_ms histogram\n",
           "http_server_requests_duration_ms_bucket{path=\"/code/:code\",method=\"GET\",le=\"5\"}",
           "le=\"10\"",
           "le=\"25\"",
           "le=\"50\"",
           "le=\"100\"",
           "le=\"250\"",
           "le=\"500\"",
           "le=\"1000\"",
           "# HELP http_server_requests_code_total http server requests error count.\n"
           "# TYPE http_server_requests_code_total counter\n",
           "http_server_requests_code_total{path=\"/code/:code\",code=\"503\",method=\"GET\"} 1\n",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(text.find("/nowhere"), std::string::npos);
}

}  // namespace
}  // namespace platform::pipeline
