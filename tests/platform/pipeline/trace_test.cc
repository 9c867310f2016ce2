/*
 * Checks tracing over real requests: which traceparent comes back on the answer, and which span
 * reaches the processor. Serve installs the chain on a server whose handlers echo the span id
 * found in their context, which ties the answer's header to what the handler saw. Telemetry sets
 * the process-wide provider and clears it in its destructor, so both tests create it before the
 * server and it goes away after the server.
 */
#include "platform/pipeline/trace.h"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/pipeline/chain.h"
#include "platform/trace/propagation.h"
#include "platform/trace/trace.h"
#include "tests/platform/pipeline/harness.h"

namespace platform::pipeline {
namespace {

using namespace testing;
namespace asio = boost::asio;

// Keeps the spans that ended.
class Spans final : public trace::SpanProcessor {
 public:
  void OnEnd(std::unique_ptr<trace::SpanData> span) override {
    std::lock_guard<std::mutex> lock(mu_);
    spans_.push_back(std::move(*span));
  }
  Error ForceFlush() override { return Error(); }
  Error Shutdown() override { return Error(); }
  // Hands over the spans and leaves the list empty, so one row's spans don't show up in the next.
  std::vector<trace::SpanData> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(spans_);
  }

 private:
  std::mutex mu_;
  std::vector<trace::SpanData> spans_;
};

// Telemetry active (a provider, sampling as given) or disabled (none) for one test.
class Telemetry {
 public:
  explicit Telemetry(std::optional<double> ratio, std::shared_ptr<Spans> spans = nullptr) {
    // Tests for presence, not value: a ratio of 0.0 still installs a provider, and answers then
    // still carry a traceparent.
    if (!ratio) return;
    trace::SetGlobalProvider(std::make_shared<trace::TracerProvider>(
        trace::ProviderOptions{.sampler_ratio = *ratio,
                               .resource = std::make_shared<trace::Resource>(),
                               .processor = std::move(spans)}));
  }
  ~Telemetry() { trace::SetGlobalProvider(nullptr); }
};

std::unique_ptr<http::testing::RunningServer> Serve(Settings settings) {
  auto server = NewServer();
  auto answer = [](int status) {
    return [status](http::Request& req, http::ResponseWriter& w) -> asio::awaitable<void> {
      // The handler sees the span in its context.
      w.Header().Set("X-Handler-Span", req.ctx.Span().SpanIdHex());
      w.WriteHeader(status);
      // Without a co_return or co_await the lambda would not be a coroutine and would return no
      // awaitable.
      co_return;
    };
  };
  server->AddRoute("GET", "/get-actions", answer(200));
  server->AddRoute("GET", "/from/:name", answer(503));
  server->AddRoute("GET", "/ignored", answer(200));
  server->AddRoute("POST", "/post-only", answer(200));
  settings.trace.service_name = "action-api";
  settings.trace.ignore_paths = {"/ignored", "/nowhere-ignored"};
  Install(*server, settings);
  auto running = std::make_unique<http::testing::RunningServer>(std::move(server));
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void.
  EXPECT_FALSE(running->Start());
  return running;
}

const std::string kTrace = "0af7651916cd43dd8448eb211c80319c";
// Version, trace id, parent span id and flags. It is built from kTrace, which must stay defined
// above it: initialisation within a file follows the order of definition.
const std::string kParent = "00-" + kTrace + "-b7ad6b7169203331-01";

// `headers` is pasted in as is, so each field needs its own CRLF.
std::string Get(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + headers + "Connection: close\r\n\r\n";
}

TEST(TraceTest, TraceparentOnAnswers) {
  CaptureLog();
  struct Row {
    std::string name;
    std::optional<double> telemetry;  // sampler ratio; none: disabled
    std::string target, headers;
    int status;
    // "": no traceparent; "new": a new trace; "same trace": the incoming
    // trace with a new span; "same": exactly the incoming one.
    std::string want;
  };
  const std::string tp = "traceparent: " + kParent + "\r\n";
  const std::vector<Row> rows = {
      {"active, sampler 0, no incoming", 0.0, "/get-actions", "", 200, "new"},
      {"active, incoming", 0.0, "/get-actions", tp, 200, "same trace"},
      {"active, 5xx route", 1.0, "/from/me", tp, 503, "same trace"},
      {"active, no route", 0.0, "/nowhere", "", 404, "new"},
      {"active, invalid incoming", 0.0, "/get-actions", "traceparent: 00-zz-b7-01\r\n", 200, "new"},
      {"active, ignored route", 1.0, "/ignored", tp, 200, ""},
      {"active, ignored path without a route", 1.0, "/nowhere-ignored", tp, 404, ""},
      {"active, 405 gets no wrapper", 1.0, "/post-only", tp, 405, ""},
      {"disabled, no incoming", std::nullopt, "/get-actions", "", 200, ""},
      {"disabled, incoming", std::nullopt, "/get-actions", tp, 200, "same"},
      {"disabled, incoming, no route", std::nullopt, "/nowhere", tp, 404, "same"},
      {"disabled, invalid incoming", std::nullopt, "/get-actions", "traceparent: 00-1-2-01\r\n",
       200, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Telemetry telemetry(row.telemetry);
    auto srv = Serve(Settings{});
    auto resp = Send(srv->port(), Get(row.target, row.headers));
    EXPECT_EQ(resp.status, row.status);
    std::optional<std::string> got = resp.Get("traceparent");
    if (row.want.empty()) {
      // The message is evaluated only on failure, when `got` holds a value, so an empty optional
      // is not dereferenced here.
      EXPECT_FALSE(got) << *got;
      continue;
    }
    ASSERT_TRUE(got);
    std::optional<trace::SpanContext> sc = trace::ParseTraceparent(*got);
    ASSERT_TRUE(sc);
    if (row.want == "same") {
      EXPECT_EQ(*got, kParent);
    } else if (row.want == "same trace") {
      EXPECT_EQ(trace::Hex(sc->trace_id), kTrace);
      EXPECT_NE(trace::Hex(sc->span_id), "b7ad6b7169203331");
    } else {
      EXPECT_NE(trace::Hex(sc->trace_id), kTrace);
    }
    // A 404 doesn't come from the `answer` handlers and has no X-Handler-Span. In the disabled row
    // with a valid incoming header, the handler sees the client's own span id, b7ad6b7169203331.
    if (row.status != 404) {
      EXPECT_EQ(resp.Get("X-Handler-Span"), trace::Hex(sc->span_id));
    }
  }
}

TEST(TraceTest, SpanNameStatusAndParent) {
  CaptureLog();
  auto spans = std::make_shared<Spans>();
  Telemetry telemetry(1.0, spans);
  auto srv = Serve(Settings{});
  struct Row {
    std::string target;
    std::string name;
    int64_t status;
    trace::StatusCode code;
  };
  // A matched route names the span by its pattern, so /from/me gives /from/:name; without a route
  // the path itself is used. The query is left out, and 503 sets an error while 404 doesn't.
  for (const Row& row : std::vector<Row>{
           {"/get-actions?x=1", "/get-actions", 200, trace::StatusCode::kUnset},
           {"/from/me", "/from/:name", 503, trace::StatusCode::kError},
           {"/nowhere/else", "/nowhere/else", 404, trace::StatusCode::kUnset},
       }) {
    SCOPED_TRACE(row.target);
    Send(srv->port(), Get(row.target, "traceparent: " + kParent + "\r\n"));
    std::vector<trace::SpanData> got;
    ASSERT_TRUE(Eventually([&] {
      auto more = spans->Take();
      // Take empties the processor, so what each poll finds is gathered here; the span can end
      // after the client has its answer.
      got.insert(got.end(), more.begin(), more.end());
      return !got.empty();
    }));
    ASSERT_EQ(got.size(), 1u);
    const trace::SpanData& s = got[0];
    EXPECT_EQ(s.name, row.name);
    EXPECT_EQ(s.kind, trace::SpanKind::kServer);
    EXPECT_EQ(trace::Hex(s.context.trace_id), kTrace);
    EXPECT_EQ(trace::Hex(s.parent_span_id), "b7ad6b7169203331");
    EXPECT_EQ(s.status, row.code);
    // Without this flag a span lacking the attribute would pass, as the loop would compare
    // nothing.
    bool found = false;
    for (const auto& a : s.attributes) {
      if (a.key == "http.status_code") {
        found = true;
        EXPECT_EQ(std::get<int64_t>(a.value), row.status);
      }
    }
    EXPECT_TRUE(found);
  }
}

}  // namespace
}  // namespace platform::pipeline
