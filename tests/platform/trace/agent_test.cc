// The tracing agent: which settings give which provider.
#include "platform/trace/agent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process/hooks.h"
#include "platform/trace/propagation.h"
#include "tests/support/console_capture.h"
#include "tests/support/http_receiver.h"

namespace platform::trace {
namespace {

// The provider is global to the process, so the fixture clears it before and after a test.
// Otherwise an endpoint started by one test would count as already started in the next.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAgentsForTest();
    // mkdtemp overwrites the six X characters in place, so it needs this writable buffer and not a
    // literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "agent-test-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  void TearDown() override {
    // The agents go first, so the directory is removed after the exporters that may write into it.
    ResetAgentsForTest();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(AgentTest, DisabledMeansNoProvider) {
  // The last field is true here and false in the other tests. It wins over the sampling ratio of
  // 1.0.
  StartAgent(AgentConfig{"svc", "", 1.0, "", {}, "", true});
  EXPECT_EQ(GlobalProvider(), nullptr);
}

TEST_F(AgentTest, OncePerDistinctEndpoint) {
  StartAgent(AgentConfig{"svc", "", 0.0, "", {}, "", false});
  TracerProvider* first = GlobalProvider();
  ASSERT_NE(first, nullptr);
  // The ratio is the one difference from the first call. Had this call replaced the provider, the
  // span below would come out sampled.
  StartAgent(AgentConfig{"svc", "", 1.0, "", {}, "", false});
  EXPECT_EQ(GlobalProvider(), first);  // same endpoint: nothing new
  Span span = StartSpan(Context::Background(), "x", SpanKind::kServer);
  EXPECT_TRUE(span.span_context().IsValid());
  EXPECT_FALSE(span.span_context().Sampled());  // the first one's sampler: 0

  // Another endpoint does count as new, and its provider takes over as the global one.
  StartAgent(AgentConfig{"svc", dir_ + "/spans.json", 1.0, "file", {}, "", false});
  EXPECT_NE(GlobalProvider(), first);
}

TEST_F(AgentTest, ExporterThatCannotBeBuiltLeavesTracingOff) {
  // The cases fail for different reasons: a missing directory, an unknown kind, a UDP address
  // without a port, a Zipkin endpoint that is not a URL, and a header value with a line break.
  for (const AgentConfig& c : {
           AgentConfig{"svc", dir_ + "/no/dir/spans.json", 1.0, "file", {}, "", false},
           AgentConfig{"svc", "127.0.0.1:1", 1.0, "nosuch", {}, "", false},
           AgentConfig{"svc", "udp://127.0.0.1", 1.0, "jaeger", {}, "", false},
           AgentConfig{"svc", "127.0.0.1:9411", 1.0, "zipkin", {}, "", false},
           AgentConfig{"svc",
                       "http://127.0.0.1:4318",
                       1.0,
                       "otlphttp",
                       {{"authorization", "Bearer agent-secret\r\n"}},
                       "",
                       false},
       }) {
    // Capturing starts before the agent does, and anew for each case, so text from an earlier case
    // cannot satisfy the checks.
    testsupport::ConsoleCapture console;
    StartAgent(c);
    EXPECT_EQ(GlobalProvider(), nullptr) << c.batcher;
    // Waiting for the batcher's name first means the message has arrived before the next line
    // looks for the secret in it.
    EXPECT_TRUE(console.WaitFor(c.batcher)) << console.Text();
    EXPECT_EQ(console.Text().find("agent-secret"), std::string::npos) << console.Text();
  }
  // A context that arrives still propagates, unchanged.
  auto parent = ParseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  // Without a provider the span takes over the parent's context, so the ids compared below are
  // equal. A recording span would have an id of its own.
  Span span =
      StartSpan(ContextWithSpanContext(Context::Background(), *parent), "x", SpanKind::kServer);
  EXPECT_EQ(span.span_context().span_id, parent->span_id);
  // The endpoint is not remembered: once it can be opened, it is used.
  std::filesystem::create_directories(dir_ + "/no/dir");
  // Same configuration as the first failing case. It would be skipped as a duplicate if the failed
  // start had been recorded.
  StartAgent(AgentConfig{"svc", dir_ + "/no/dir/spans.json", 1.0, "file", {}, "", false});
  EXPECT_NE(GlobalProvider(), nullptr);
}

TEST_F(AgentTest, ShutdownHookFlushesTheFileExporter) {
  std::string path = dir_ + "/spans.json";
  StartAgent(AgentConfig{"svc", path, 1.0, "file", {}, "", false});
  { Span span = StartSpan(Context::Background(), "/get-actions", SpanKind::kServer); }
  // The span above ended at its closing brace and may still be queued. Running the hooks writes it
  // out, so the file can be read at once without polling.
  process::RunShutdownHooks();
  std::ifstream in(path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_NE(line.find("\"name\":\"/get-actions\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"stringValue\":\"svc\""), std::string::npos) << line;
}

// The agent builds the network kinds itself. A collector that fails costs
// one logged error per batch, whatever the number of spans in it, and the
// log never shows a header value.
TEST_F(AgentTest, FailedBatchIsLoggedOnce) {
  // These three kinds can all post over HTTP, so one plain receiver serves them.
  for (const char* kind : {"zipkin", "otlphttp", "jaeger"}) {
    SCOPED_TRACE(kind);
    testsupport::HttpReceiver receiver;
    // Set before the agent starts, so the first batch already meets the failure.
    receiver.Answer(500, "Internal Server Error");
    testsupport::ConsoleCapture console;
    StartAgent(AgentConfig{"svc",
                           receiver.Url("/"),
                           1.0,
                           kind,
                           {{"authorization", "Bearer agent-secret"}},
                           "",
                           false});
    ASSERT_NE(GlobalProvider(), nullptr);
    // The loop body is one declaration, so each pass starts a span and ends it straight away:
    // three ended spans.
    for (int i = 0; i < 3; ++i)
      Span span = StartSpan(Context::Background(), "op", SpanKind::kServer);
    // The flush sends the three spans as one batch, which is why one request is expected below.
    process::RunShutdownHooks();
    EXPECT_EQ(receiver.Received().size(), 1u);
    ASSERT_TRUE(console.WaitFor("3 spans not sent")) << console.Text();
    std::string text = console.Text();
    size_t errors = 0;
    // Counts occurrences by searching again from one past the last hit. An error logged per span
    // would give 3.
    for (size_t at = text.find("[otel] error:"); at != std::string::npos;
         at = text.find("[otel] error:", at + 1)) {
      ++errors;
    }
    EXPECT_EQ(errors, 1u) << text;
    EXPECT_NE(text.find(std::string(kind) + " exporter"), std::string::npos) << text;
    EXPECT_EQ(text.find("agent-secret"), std::string::npos) << text;
    // TearDown runs only after the whole loop. Without this reset the next kind's check for a
    // provider could be met by the provider of the previous kind.
    ResetAgentsForTest();
  }
}

TEST_F(AgentTest, RegisteredExporterKindsAreUsed) {
  // Accepts whatever it is given: a default Error means success.
  struct Null final : SpanExporter {
    Error Export(const SpanBatch&) override { return Error(); }
    Error Shutdown() override { return Error(); }
  };
  // The registered factory may outlive this test's body, so it shares ownership of the string
  // instead of referring to a local.
  auto seen = std::make_shared<std::string>();
  RegisterExporter("otlpgrpc",
                   [seen](const AgentConfig& c) -> Result<std::shared_ptr<SpanExporter>> {
                     *seen = c.endpoint;
                     // Converted to the base pointer explicitly, because a return statement
                     // applies at most one user-defined conversion, and that one is needed to form
                     // the Result.
                     return std::shared_ptr<SpanExporter>(std::make_shared<Null>());
                   });
  StartAgent(AgentConfig{"svc", "127.0.0.1:4317", 1.0, "otlpgrpc", {}, "", false});
  EXPECT_EQ(*seen, "127.0.0.1:4317");
  EXPECT_NE(GlobalProvider(), nullptr);
}

}  // namespace
}  // namespace platform::trace
