// The statistics report posted to a collector.
#include "platform/pipeline/report_post.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/json/reader.h"
#include "platform/pipeline/latency_stats.h"
#include "tests/support/console_capture.h"
#include "tests/support/http_receiver.h"

namespace platform::pipeline {
namespace {

using namespace std::chrono_literals;

TEST(ReportPostTest, BodyHoldsTheSummaryInItsOrder) {
  log::StatSummary s;
  s.requests = 10;
  s.drops = 2;
  s.qps = 1.5;
  s.average = 2.25;
  s.median = 2;
  s.p90 = 3;
  s.p99 = 4;
  s.p999 = 5.5;
  // Whole numbers print without a decimal part, so a median of 2 is 2 and not 2.0, and the quotes
  // in the name must come out escaped.
  EXPECT_EQ(ReportJson("svc \"x\"", 1700000000, 42, s),
            R"({"name":"svc \"x\"","tm":1700000000,"pid":42,"qps":1.5,"drops":2,"avg":2.25,)"
            R"("med":2,"t90":3,"t99":4,"t99p9":5.5})");
}

TEST(ReportPostTest, EachReportIsPostedOnce) {
  testsupport::HttpReceiver receiver;
  StatsOptions o;
  o.every = 0ns;  // reports by hand
  o.report = [](std::string_view) {};
  // The poster takes the summary's numbers, not the text line, which the sink above throws away.
  o.summary = ReportPoster(receiver.Url("/stats"), "action-api");
  StatsCollector collector("action-api", o);
  collector.Add(10ms);
  collector.Add(30ms);
  collector.AddDrop();
  const auto before = std::chrono::system_clock::now();
  collector.Report();
  auto got = receiver.WaitFor(1, 5s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/stats");
  EXPECT_EQ(got[0].headers["content-type"], "application/json; charset=utf-8");
  auto v = json::Parse(got[0].body);
  ASSERT_TRUE(v.ok()) << got[0].body;
  auto text = [&](const char* key) {
    const json::Value* m = v->Find(key);
    return m ? m->text() : std::string("(absent)");
  };
  EXPECT_EQ(text("name"), "action-api");
  EXPECT_EQ(text("pid"), std::to_string(getpid()));
  const int64_t tm = std::stoll(text("tm"));
  // Despite its name this is the time just before the report, cut to whole seconds. The bounds
  // below let tm be up to 1 s earlier or 5 s later.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  EXPECT_GE(tm, now - 1);
  EXPECT_LE(tm, now + 5);
  EXPECT_EQ(text("drops"), "1");
  // (10 + 30) / 2 is 20, and with two samples the 99.9th percentile is the larger one, 30.
  EXPECT_EQ(text("avg"), "20");
  EXPECT_EQ(text("t99p9"), "30");
  // No clock is given, so qps depends on the real time elapsed; it and the remaining percentiles
  // are only checked to be present and numeric.
  for (const char* key : {"qps", "med", "t90", "t99"}) {
    ASSERT_NE(v->Find(key), nullptr) << key;
    EXPECT_TRUE(v->Find(key)->is_number()) << key;
  }
}

TEST(ReportPostTest, FailuresAreLoggedAndNeverRetried) {
  struct Case {
    const char* what;
    int status;  // 0: the receiver never answers
    std::string logged;
  };
  const Case cases[] = {
      {"an error status", 500, "write report failed, code: 500, reason: Internal Server Error"},
      {"another status than 200", 204, "write report failed, code: 204, reason: No Content"},
      {"no answer", 0, "write report failed: post: timed out after 300 ms"},
  };
  for (const Case& c : cases) {
    testsupport::HttpReceiver receiver;
    if (c.status == 0) {
      receiver.SetMode(testsupport::HttpReceiver::Mode::kNeverAnswer);
    } else {
      receiver.Answer(c.status, c.status == 500 ? "Internal Server Error" : "No Content");
    }
    testsupport::ConsoleCapture console;
    const auto start = std::chrono::steady_clock::now();
    // Calls the poster directly, with no collector, and sets its time limit to 300 ms so that the
    // receiver that never answers costs little; the 3 s bound below leaves ample slack.
    ReportPoster(receiver.Url(), "svc", 300ms)(log::StatSummary{});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.what;
    EXPECT_TRUE(console.WaitFor(c.logged, 5s)) << c.what << ": " << console.Text();
    // Counted once the failure has been logged: the failed post must be the only one received.
    EXPECT_EQ(receiver.Received().size(), 1u) << c.what;
  }
}

}  // namespace
}  // namespace platform::pipeline
