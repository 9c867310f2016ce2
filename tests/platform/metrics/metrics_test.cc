// Metric vectors, the registry, the text exposition and the service's list.
#include "platform/metrics/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/escape.h"
#include "platform/json/reader.h"
#include "platform/metrics/agent.h"
#include "platform/metrics/service.h"

namespace platform::metrics {
namespace {

// Collection is a process-wide switch, so every test starts with it on. Turning it on again in
// TearDown also covers a test that switched it off and then left early through a failed ASSERT.
class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override { EnableCollection(); }
  void TearDown() override { EnableCollection(); }
};

// The full name is fixed as ns_sub_total, so two counters from here collide in one registry.
// Labels must be valid: a failed EXPECT only records the failure, and the result is dereferenced
// regardless.
std::shared_ptr<CounterVec> Counter(std::vector<std::string> labels, std::string help = "h") {
  auto r = CounterVec::New({"ns", "sub", "total", std::move(help), std::move(labels)});
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return *r;
}

std::shared_ptr<HistogramVec> Histogram(std::vector<std::string> labels,
                                        std::vector<double> buckets) {
  auto r = HistogramVec::New({"ns", "sub", "ms", "h", std::move(labels), std::move(buckets)});
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return *r;
}

// Families come out sorted by name although the histogram is registered first. Help text escapes
// backslash and newline; label values escape the double quote as well.
TEST_F(MetricsTest, ExpositionOfCounterAndHistogramIsByteExact) {
  Registry reg;
  auto codes = CounterVec::New({"http_server",
                                "requests",
                                "code_total",
                                "requests \\ by code\nand path.",
                                {"path", "code"}});
  auto durations = HistogramVec::New(
      {"http_server", "requests", "duration_ms", "durations.", {"path"}, {5, 10, 2.5e6}});
  ASSERT_TRUE(codes.ok() && durations.ok());
  // Register returns an Error that tests true on failure, so ASSERT_FALSE here means the
  // registration succeeded.
  ASSERT_FALSE(reg.Register(*durations));
  ASSERT_FALSE(reg.Register(*codes));

  // Two label sets each, added out of order: the exposition sorts them.
  (*codes)->Inc({"/b", "200"});
  (*codes)->Add({"/a \"q\"\n\\", "500"}, 3);
  (*codes)->Inc({"/b", "200"});
  // Exposed buckets are cumulative: 1 and 5 fall under le="5", giving 2, and 7.5 raises le="10" to
  // 3. The 3e6 observed for /a exceeds the last finite bound, so it shows only in +Inf, the sum
  // and the count.
  for (double v : {1.0, 5.0, 7.5}) (*durations)->Observe({"/x"}, v);
  (*durations)->Observe({"/a"}, 3e6);

  EXPECT_EQ(reg.Expose(),
            "# HELP http_server_requests_code_total requests \\\\ by code\\nand path.\n"
            "# TYPE http_server_requests_code_total counter\n"
            "http_server_requests_code_total{path=\"/a \\\"q\\\"\\n\\\\\",code=\"500\"} 3\n"
            "http_server_requests_code_total{path=\"/b\",code=\"200\"} 2\n"
            "# HELP http_server_requests_duration_ms durations.\n"
            "# TYPE http_server_requests_duration_ms histogram\n"
            "http_server_requests_duration_ms_bucket{path=\"/a\",le=\"5\"} 0\n"
            "http_server_requests_duration_ms_bucket{path=\"/a\",le=\"10\"} 0\n"
            "http_server_requests_duration_ms_bucket{path=\"/a\",le=\"2.5e+06\"} 0\n"
            "http_server_requests_duration_ms_bucket{path=\"/a\",le=\"+Inf\"} 1\n"
            "http_server_requests_duration_ms_sum{path=\"/a\"} 3e+06\n"
            "http_server_requests_duration_ms_count{path=\"/a\"} 1\n"
            "http_server_requests_duration_ms_bucket{path=\"/x\",le=\"5\"} 2\n"
            "http_server_requests_duration_ms_bucket{path=\"/x\",le=\"10\"} 3\n"
            "http_server_requests_duration_ms_bucket{path=\"/x\",le=\"2.5e+06\"} 3\n"
            "http_server_requests_duration_ms_bucket{path=\"/x\",le=\"+Inf\"} 3\n"
            "http_server_requests_duration_ms_sum{path=\"/x\"} 13.5\n"
            "http_server_requests_duration_ms_count{path=\"/x\"} 3\n");
}

TEST_F(MetricsTest, FamiliesWithoutSeriesAndWithoutLabels) {
  Registry reg;
  auto empty = Counter({"a"});
  // Empty namespace and subsystem add no underscores, so the full name is just "plain", which is
  // also the key Unregister takes below.
  auto plain = HistogramVec::New({"", "", "plain", "p", {}, {1}});
  ASSERT_TRUE(plain.ok());
  ASSERT_FALSE(reg.Register(empty));
  ASSERT_FALSE(reg.Register(*plain));
  EXPECT_EQ(reg.Expose(), "");  // nothing observed yet: no family shown
  (*plain)->Observe({}, 0.25);
  EXPECT_EQ(reg.Expose(),
            "# HELP plain p\n# TYPE plain histogram\n"
            "plain_bucket{le=\"1\"} 1\nplain_bucket{le=\"+Inf\"} 1\n"
            "plain_sum 0.25\nplain_count 1\n");
  EXPECT_TRUE(reg.Unregister("plain"));
  EXPECT_FALSE(reg.Unregister("plain"));
  // The label-bearing counter is still registered here, but it has no series and so prints
  // nothing.
  EXPECT_EQ(reg.Expose(), "");
}

TEST_F(MetricsTest, SampleValuesAreShortestAndReadBack) {
  struct Row {
    double v;
    const char* text;
  };
  // The rows straddle both switches to exponent form: 999999 stays plain while 1e6 does not, and
  // 0.0001 stays plain while 1.5e-05 does not. Exponents have at least two digits.
  const Row rows[] = {
      {0, "0"},
      {1, "1"},
      {-2, "-2"},
      {13.5, "13.5"},
      {0.1, "0.1"},
      {1e-4, "0.0001"},
      {1.5e-5, "1.5e-05"},
      {100000, "100000"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
      {NAN, "NaN"},
  };
  for (const Row& row : rows) {
    std::string out;
    AppendValue(out, row.v);
    EXPECT_EQ(out, row.text) << row.v;
  }
}

TEST_F(MetricsTest, RegistrationRefusesBadNamesBucketsAndDuplicates) {
  EXPECT_FALSE(CounterVec::New({"", "", "1abc", "", {}}).ok());
  EXPECT_FALSE(CounterVec::New({"a-b", "", "c", "", {}}).ok());
  EXPECT_FALSE(CounterVec::New({"", "", "ok", "", {"bad-label"}}).ok());
  EXPECT_FALSE(CounterVec::New({"", "", "ok", "", {"__reserved"}}).ok());
  EXPECT_FALSE(CounterVec::New({"", "", "ok", "", {"x", "x"}}).ok());
  // A colon is legal in a metric name, and `le` is an ordinary label on a counter. The next line
  // refuses it on a histogram, where it names the bucket bound.
  EXPECT_TRUE(CounterVec::New({"", "", "ok:colon", "", {"le"}}).ok());
  EXPECT_FALSE(HistogramVec::New({"", "", "h", "", {"le"}, {1}}).ok());
  // Bounds must rise strictly, so a falling pair, an equal pair and a NaN are all refused.
  EXPECT_FALSE(HistogramVec::New({"", "", "h", "", {}, {2, 1}}).ok());
  EXPECT_FALSE(HistogramVec::New({"", "", "h", "", {}, {1, 1}}).ok());
  EXPECT_FALSE(HistogramVec::New({"", "", "h", "", {}, {1, NAN}}).ok());
  // A final infinity is accepted but dropped from Buckets(), since otherwise the implied last
  // bucket would appear twice.
  auto inf = HistogramVec::New({"", "", "h", "", {}, {1, INFINITY}});
  ASSERT_TRUE(inf.ok());
  EXPECT_EQ((*inf)->Buckets(), std::vector<double>{1});  // +Inf is always the last bucket

  Registry reg;
  EXPECT_FALSE(reg.Register(Counter({})));
  // The full name alone decides what is a duplicate; different labels do not make the collector
  // distinct.
  Error dup = reg.Register(Counter({"other"}));
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup.Text(), "duplicate metrics collector registration attempted: ns_sub_total");
}

TEST_F(MetricsTest, NothingIsRecordedWhileCollectionIsOff) {
  auto c = Counter({"k"});
  auto h = Histogram({"k"}, {1});
  // Fetched while collection is on, so that the Add through a held pointer below is tested too,
  // not just the lookups by label. It also creates series x, which therefore reads 0 later.
  auto* series = c->With({"x"});
  DisableCollectionForTest();
  c->Inc({"x"});
  c->Inc({"y"});
  series->Add(5);
  h->Observe({"x"}, 1);
  EXPECT_EQ(c->Value({"x"}), 0u);
  EXPECT_EQ(h->Find({"x"}), nullptr);  // not even the series is made
  Registry reg;
  ASSERT_FALSE(reg.Register(h));
  EXPECT_EQ(reg.Expose(), "");
  EnableCollection();
  c->Inc({"x"});
  // Exactly 1 shows that the updates made while collection was off were discarded, not held back
  // until it came on again.
  EXPECT_EQ(c->Value({"x"}), 1u);
}

TEST_F(MetricsTest, HistogramBoundsIncludeTheirOwnValue) {
  auto h = Histogram({}, {5, 10});
  for (double v : {-1.0, 5.0, 5.000001, 10.0, 10.5}) h->Observe({}, v);
  const auto* s = h->Find({});
  ASSERT_NE(s, nullptr);
  // BucketCounts is per bucket, not cumulative as in the exposition: -1 and 5 land in the first,
  // 5.000001 and 10 in the second, and 10.5 in the one past the last bound.
  EXPECT_EQ(s->BucketCounts(), (std::vector<uint64_t>{2, 2, 1}));
  EXPECT_EQ(s->Count(), 5u);
}

// 8 threads, each adding to shared and to its own series and creating new
// series while others read: every addition is counted exactly once.
TEST_F(MetricsTest, ConcurrentUpdatesFromEightThreadsAddUpExactly) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  auto c = Counter({"path", "code"});
  auto h = Histogram({"path"}, {5, 10, 25});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while threads run. The vectors are
    // captured by reference, so the threads must be joined before those go out of scope.
    threads.emplace_back([&, t] {
      std::string own = "/t" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        c->Inc({"/shared", "200"});
        c->Inc({own, "200"});
        h->Observe({"/shared"}, i % 30);
        // Each thread adds 200 series of its own this way, which forces insertions while the other
        // threads are looking up theirs.
        if (i % 100 == 0)
          c->Inc({own, "n" + std::to_string(i)});  // new series while others look up
      }
    });
  }
  // The totals are exact only once every thread has finished, so nothing is read before this.
  for (auto& th : threads) th.join();

  EXPECT_EQ(c->Value({"/shared", "200"}), uint64_t{kThreads} * kRounds);
  for (int t = 0; t < kThreads; ++t) {
    std::string own = "/t" + std::to_string(t);
    EXPECT_EQ(c->Value({own, "200"}), uint64_t{kRounds});
    for (int i = 0; i < kRounds; i += 100) EXPECT_EQ(c->Value({own, "n" + std::to_string(i)}), 1u);
  }
  const auto* s = h->Find({"/shared"});
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Count(), uint64_t{kThreads} * kRounds);
  // Three bounds make four buckets, the last for values above 25. The expected counts are
  // recomputed on one thread with the same i % 30 sequence, each value weighted by the number of
  // threads.
  std::vector<uint64_t> buckets(4);
  double sum = 0;
  for (int i = 0; i < kRounds; ++i) {
    int v = i % 30;
    sum += v;
    buckets[v <= 5 ? 0 : v <= 10 ? 1 : v <= 25 ? 2 : 3] += kThreads;
  }
  EXPECT_EQ(s->BucketCounts(), buckets);
  // Exact comparison of doubles is valid here: the observations are small whole numbers, so every
  // partial sum is exact in whatever order the threads add. One thread contributes 289900, eight
  // make 2319200.
  EXPECT_EQ(s->Sum(), sum * kThreads);
}

// Callers may keep the pointer With returns, so a series must not move as more are added. The
// second pass starts after all 5000 exist and expects the same address for each label value.
TEST_F(MetricsTest, ManySeriesStayFindableAcrossIndexGrowth) {
  auto c = Counter({"k"});
  std::vector<CounterVec::Series*> first;
  for (int i = 0; i < 5000; ++i) first.push_back(c->With({std::to_string(i)}));
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(c->With({std::to_string(i)}), first[i]) << i;
  }
}

TEST_F(MetricsTest, ServiceListHasTheSixMetrics) {
  const ServiceMetrics& m = Service();
  EXPECT_EQ(&Service().http_server_code, &m.http_server_code);  // built once
  struct Row {
    const Collector* c;
    std::string name;
    std::vector<std::string> labels;
  };
  // The order matters: the label checks below refer to these rows by index.
  const Row rows[] = {
      {&m.http_server_duration, "http_server_requests_duration_ms", {"path", "method"}},
      {&m.http_server_code, "http_server_requests_code_total", {"path", "code", "method"}},
      {&m.rpc_client_duration, "rpc_client_requests_duration_ms", {"method"}},
      {&m.rpc_client_code, "rpc_client_requests_code_total", {"method", "code"}},
      {&m.sql_client_duration, "sql_client_requests_duration_ms", {"command"}},
      {&m.sql_client_error, "sql_client_requests_error_total", {"command", "error"}},
  };
  for (const Row& row : rows) EXPECT_EQ(row.c->Name(), row.name);
  EXPECT_EQ(m.http_server_duration.Labels(), rows[0].labels);
  EXPECT_EQ(m.http_server_code.Labels(), rows[1].labels);
  EXPECT_EQ(m.rpc_client_duration.Labels(), rows[2].labels);
  EXPECT_EQ(m.rpc_client_code.Labels(), rows[3].labels);
  EXPECT_EQ(m.sql_client_duration.Labels(), rows[4].labels);
  EXPECT_EQ(m.sql_client_error.Labels(), rows[5].labels);
  // The HTTP and RPC histograms share these bounds; the SQL one adds 2500 at the end.
  const std::vector<double> buckets = {5, 10, 25, 50, 100, 250, 500, 1000};
  EXPECT_EQ(m.http_server_duration.Buckets(), buckets);
  EXPECT_EQ(m.rpc_client_duration.Buckets(), buckets);
  EXPECT_EQ(m.sql_client_duration.Buckets(),
            (std::vector<double>{5, 10, 25, 50, 100, 250, 500, 1000, 2500}));

  // Service() hands out one object for the whole process, so the expected counts of 1 need these
  // label sets to be untouched before this point.
  m.http_server_code.Inc({"/get-actions", "200", "GET"});
  m.rpc_client_code.Inc({"/action.Action/Ping", "0"});
  m.sql_client_error.Inc({"queryRows", "breaker"});
  // The value equals the top bound, so it must count under le="2500" and leave le="1000" at 0.
  m.sql_client_duration.Observe({"queryRows"}, 2500);
  std::string text = DefaultRegistry().Expose();
  // Fragments are searched for instead of comparing the whole text, so other series in the shared
  // registry do no harm. Fragments of several lines also pin that those lines are adjacent.
  for (const char* line : {
           "# HELP http_server_requests_code_total http server requests error count.\n"
           "# TYPE http_server_requests_code_total counter\n"
           "http_server_requests_code_total{path=\"/get-actions\",code=\"200\",method=\"GET\"} 1\n",
           "# HELP rpc_client_requests_code_total rpc client requests code count.\n",
           "rpc_client_requests_code_total{method=\"/action.Action/Ping\",code=\"0\"} 1\n",
           "# HELP sql_client_requests_error_total mysql client requests error count.\n",
           "sql_client_requests_error_total{command=\"queryRows\",error=\"breaker\"} 1\n",
           "# HELP sql_client_requests_duration_ms mysql client requests duration(ms).\n",
           "sql_client_requests_duration_ms_bucket{command=\"queryRows\",le=\"1000\"} 0\n"
           "sql_client_requests_duration_ms_bucket{command=\"queryRows\",le=\"2500\"} 1\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
}

TEST_F(MetricsTest, DebugVarsIsJsonWithCommandLineAndMemory) {
  std::string text = DebugVars();
  auto doc = json::Parse(text);
  ASSERT_TRUE(doc.ok()) << text;
  const json::Value* cmdline = doc->Find("cmdline");
  ASSERT_TRUE(cmdline != nullptr && cmdline->is_array()) << text;
  ASSERT_FALSE(cmdline->array().empty());
  // The first argument is the program's path, so this test passes only when the binary's path
  // contains metrics_test.
  EXPECT_NE(cmdline->array()[0].text().find("metrics_test"), std::string::npos);
  const json::Value* mem = doc->Find("memstats");
  ASSERT_TRUE(mem != nullptr && mem->is_object()) << text;
  for (const char* key : {"Alloc", "TotalAlloc", "Sys", "NumGC"}) {
    const json::Value* v = mem->Find(key);
    ASSERT_TRUE(v != nullptr && v->is_number()) << key;
  }
  EXPECT_NE(mem->Find("Alloc")->text(), "0");
  // The layout around the figures, byte for byte.
  std::string head = "{\n\"cmdline\": [";
  for (size_t i = 0; i < cmdline->array().size(); ++i) {
    if (i > 0) head += ',';
    json::AppendQuoted(head, cmdline->array()[i].text());
  }
  head += "],\n\"memstats\": {\"Alloc\":";
  EXPECT_EQ(text.substr(0, head.size()), head);
  // The first brace closes memstats and the second the document, each followed by a newline.
  EXPECT_EQ(text.substr(text.size() - 4), "}\n}\n");
}

}  // namespace
}  // namespace platform::metrics
