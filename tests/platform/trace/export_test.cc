// The batch span processor and the file exporter, read back.
#include "platform/trace/export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/reader.h"
#include "platform/trace/propagation.h"

namespace platform::trace {
namespace {

using namespace std::chrono_literals;

// mkdtemp returns a pointer into tmpl, which is copied into the returned string before tmpl goes
// away.
std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "trace-test-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

// Gives the lines without their terminators. A file that cannot be opened gives an empty vector,
// so callers check the size before indexing.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Polls every 5 ms for up to 10 s. The condition is tested before the clock, so it runs at least
// once even on a stalled machine.
bool Eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Counts exported spans; Export waits while the gate is closed.
class GatedExporter final : public SpanExporter {
 public:
  Error Export(const SpanBatch& spans) override {
    std::unique_lock<std::mutex> lock(mu_);
    // Counted before the wait, so a test can tell that the worker has entered Export while the
    // gate is still closed. The totals below change only once it opens.
    ++calls_;
    // Waiting releases the mutex, so the accessors and Open can run while an export is held.
    open_cv_.wait(lock, [&] { return open_; });
    exported_ += spans.size();
    largest_ = std::max(largest_, spans.size());
    return Error();
  }
  Error Shutdown() override {
    shut_ = true;
    return Error();
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    open_cv_.notify_all();
  }
  size_t exported() {
    std::lock_guard<std::mutex> lock(mu_);
    return exported_;
  }
  size_t calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  size_t largest() {
    std::lock_guard<std::mutex> lock(mu_);
    return largest_;
  }
  // Atomic because Shutdown sets it, and the test reads it, without taking the mutex.
  std::atomic<bool> shut_{false};

 private:
  std::mutex mu_;
  std::condition_variable open_cv_;
  // Open from the start, so a test that never calls Close gets an exporter that does not wait.
  bool open_ = true;
  size_t exported_ = 0, calls_ = 0, largest_ = 0;

 public:
  // Holds back exports that reach the wait from now on; one that is already past it completes.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = false;
  }
};

std::unique_ptr<SpanData> Data(const std::string& name) {
  auto d = std::make_unique<SpanData>();
  d->name = name;
  return d;
}

TEST(BatchSpanProcessor, FullQueueDropsWithoutBlockingAndShutdownExportsTheRest) {
  auto exporter = std::make_shared<GatedExporter>();
  // Closed before the processor exists, so the first batch is certain to be held.
  exporter->Close();
  // A queue of 8 spans, batches of at most 4, and a delay of 10 s.
  BatchSpanProcessor p(exporter, BatchOptions{8, 4, 10s});
  // The worker takes the first batch of 4 and waits in Export; 8 more fill
  // the queue; the rest are dropped, and OnEnd never waits for the export.
  for (int i = 0; i < 4; ++i) p.OnEnd(Data("a"));
  // Without this wait the first four spans might still sit in the queue, and the number dropped
  // below would depend on timing.
  ASSERT_TRUE(Eventually([&] { return exporter->calls() == 1; }));
  for (int i = 0; i < 20; ++i) p.OnEnd(Data("b"));
  // 20 offered less 8 queued leaves 12 dropped.
  EXPECT_EQ(p.Dropped(), 12u);
  // The gate must open before Shutdown, which exports what is queued and could not finish while
  // Export waits.
  exporter->Open();
  EXPECT_FALSE(p.Shutdown());
  // The 4 held spans plus the 8 queued ones. The limit of 4 checked next shows that shutdown still
  // exports in batches and not in one lot of 8.
  EXPECT_EQ(exporter->exported(), 12u);
  EXPECT_LE(exporter->largest(), 4u);
  EXPECT_TRUE(exporter->shut_);
  p.OnEnd(Data("late"));  // after shutdown: dropped
  EXPECT_EQ(p.Dropped(), 13u);
  EXPECT_FALSE(p.Shutdown());  // a second shutdown does nothing
}

TEST(BatchSpanProcessor, ExportsOnFlushAndAfterTheScheduleDelay) {
  auto exporter = std::make_shared<GatedExporter>();
  // Seven spans are short of a batch of 50 and the delay is an hour, so neither can start the
  // export: only ForceFlush can.
  BatchSpanProcessor flushed(exporter, BatchOptions{100, 50, 1h});
  for (int i = 0; i < 7; ++i) flushed.OnEnd(Data("x"));
  EXPECT_FALSE(flushed.ForceFlush());
  // Read without waiting, which holds only because ForceFlush returns after the export is done.
  EXPECT_EQ(exporter->exported(), 7u);

  auto timed = std::make_shared<GatedExporter>();
  // One span does not fill a batch, so here the 20 ms delay has to send it.
  BatchSpanProcessor p(timed, BatchOptions{100, 50, 20ms});
  p.OnEnd(Data("x"));
  EXPECT_TRUE(Eventually([&] { return timed->exported() == 1; }));
}

// The whole line, byte for byte: member order, 64-bit integers as strings,
// doubles that JSON cannot hold as strings, a root span's empty parent, and
// a span with no resource.
TEST(SpanJsonTest, ExactText) {
  SpanData s;
  s.name = "op<1>";
  s.kind = SpanKind::kServer;
  s.context = *ParseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  // Times are kept to the nanosecond: the end is 5 ns later, so ...789 becomes ...794 in the text
  // below.
  s.start = Clock::time_point(std::chrono::nanoseconds(1700000000123456789));
  s.end = s.start + std::chrono::nanoseconds(5);
  // The smallest 64-bit integer is written as a subtraction because 9223372036854775808 does not
  // fit a signed literal before the minus is applied.
  s.attributes = {{"n", -9223372036854775807 - 1},
                  {"d", 1e21},
                  {"nan", std::nan("")},
                  {"inf", -HUGE_VAL},
                  {"b", false}};
  s.events = {{"e1", s.start, {}}, {"e2", s.end, {{"k", "v"}}}};
  s.status = StatusCode::kOk;
  // The largest 32-bit unsigned value. It is expected as a bare number, whereas 64-bit integers
  // are expected in quotes.
  s.dropped_attributes = 4294967295u;
  s.dropped_events = 3;
  EXPECT_EQ(SpanJson(s),
            R"({"traceId":"4bf92f3577b34da6a3ce929d0e0e4736","spanId":"00f067aa0ba902b7",)"
            R"("traceState":"","parentSpanId":"","flags":1,"name":"op\u003c1\u003e","kind":2,)"
            R"("startTimeUnixNano":"1700000000123456789","endTimeUnixNano":"1700000000123456794",)"
            R"("attributes":[{"key":"n","value":{"intValue":"-9223372036854775808"}},)"
            R"({"key":"d","value":{"doubleValue":1e+21}},)"
            R"({"key":"nan","value":{"doubleValue":"NaN"}},)"
            R"({"key":"inf","value":{"doubleValue":"-Infinity"}},)"
            R"({"key":"b","value":{"boolValue":false}}],"droppedAttributesCount":4294967295,)"
            R"("events":[{"timeUnixNano":"1700000000123456789","name":"e1","attributes":[]},)"
            R"({"timeUnixNano":"1700000000123456794","name":"e2","attributes":)"
            R"([{"key":"k","value":{"stringValue":"v"}}]}],"droppedEventsCount":3,)"
            R"("status":{"code":1,"message":""},"resource":{"attributes":[]}})");
}

TEST(FileExporter, SpansReadBackAsJsonLines) {
  std::string dir = TempDir();
  std::string path = dir + "/spans.json";
  { std::ofstream(path) << "kept\n"; }  // opened for appending
  auto file = FileExporter::Open(path);
  ASSERT_TRUE(file.ok()) << file.error().Text();
  auto processor = std::make_shared<BatchSpanProcessor>(*file);
  // The lookup finds nothing for whatever name it is asked, so service.name is the resource's only
  // attribute and the exact comparison below holds on any machine.
  auto resource = BuildResource("action-api", [](const char*) -> const char* { return nullptr; });
  TracerProvider provider(ProviderOptions{1.0, resource.resource, processor});

  auto parent = ParseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  // The child span inherits the trace state from its remote parent, so "rojo=1" has to show up in
  // its line.
  parent->state = *TraceState::Parse("rojo=1");
  Context ctx = ContextWithSpanContext(Context::Background(), *parent);
  std::string span_id;
  {
    Span span = provider.Start(ctx, "action.Action/Ping", SpanKind::kClient);
    // Noted while the span is alive; it ends at the closing brace and is then out of reach.
    span_id = Hex(span.span_context().span_id);
    span.SetAttribute({"rpc.system", "grpc"});
    span.SetAttribute({"rpc.grpc.status_code", 14});
    span.SetAttribute({"ratio", 0.25});
    span.SetAttribute({"quote\"<", true});
    span.AddEvent("message", {{"message.type", "SENT"}, {"message.uncompressed_size", 12}});
    span.SetStatus(StatusCode::kError, "unavailable \"now\"");
  }
  { Span root = provider.Start(Context::Background(), "/get-actions", SpanKind::kServer); }
  // Shutdown writes out the queued spans, so the file is complete before it is read.
  EXPECT_FALSE(provider.Shutdown());

  std::vector<std::string> lines = Lines(path);
  // The line that was there before plus one per span, in the order in which they ended. A failure
  // stops here, before the indexing below.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "kept");
  auto doc = json::Parse(lines[1]);
  ASSERT_TRUE(doc.ok()) << lines[1];
  const json::Value& s = *doc;
  EXPECT_EQ(s.Find("traceId")->text(), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(s.Find("spanId")->text(), span_id);
  EXPECT_EQ(s.Find("parentSpanId")->text(), "00f067aa0ba902b7");
  EXPECT_EQ(s.Find("traceState")->text(), "rojo=1");
  EXPECT_EQ(s.Find("flags")->text(), "1");
  EXPECT_EQ(s.Find("name")->text(), "action.Action/Ping");
  EXPECT_EQ(s.Find("kind")->text(), "3");
  // Equal times are allowed, because the clock need not advance between start and end.
  EXPECT_LE(std::stoll(s.Find("startTimeUnixNano")->text()),
            std::stoll(s.Find("endTimeUnixNano")->text()));
  // Compares the whole list as text, so order counts too. The integer 14 is expected as a string
  // and 0.25 as a number, and the quote and < in the last key arrive escaped.
  EXPECT_EQ(json::Write(*s.Find("attributes")),
            "[{\"key\":\"rpc.system\",\"value\":{\"stringValue\":\"grpc\"}},"
            "{\"key\":\"rpc.grpc.status_code\",\"value\":{\"intValue\":\"14\"}},"
            "{\"key\":\"ratio\",\"value\":{\"doubleValue\":0.25}},"
            "{\"key\":\"quote\\\"\\u003c\",\"value\":{\"boolValue\":true}}]");
  const json::Value& event = s.Find("events")->array().at(0);
  EXPECT_EQ(event.Find("name")->text(), "message");
  EXPECT_EQ(json::Write(*event.Find("attributes")),
            "[{\"key\":\"message.type\",\"value\":{\"stringValue\":\"SENT\"}},"
            "{\"key\":\"message.uncompressed_size\",\"value\":{\"intValue\":\"12\"}}]");
  EXPECT_EQ(json::Write(*s.Find("status")), "{\"code\":2,\"message\":\"unavailable \\\"now\\\"\"}");
  EXPECT_EQ(
      json::Write(*s.Find("resource")),
      "{\"attributes\":[{\"key\":\"service.name\",\"value\":{\"stringValue\":\"action-api\"}}]}");

  auto root = json::Parse(lines[2]);
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->Find("name")->text(), "/get-actions");
  EXPECT_EQ(root->Find("parentSpanId")->text(), "");
  EXPECT_EQ(root->Find("kind")->text(), "2");
  // No status was set on the root span, so its code is 0; the child's kError gives 2.
  EXPECT_EQ(json::Write(*root->Find("status")), "{\"code\":0,\"message\":\"\"}");
  std::filesystem::remove_all(dir);
}

TEST(FileExporter, CreatedWithTheProcessMaskAndOpenErrorsNamed) {
  std::string dir = TempDir();
  // Mask 027 takes write from the group and everything from others, so a request for 0666 leaves
  // 0640.
  mode_t old = umask(027);
  auto file = FileExporter::Open(dir + "/new.json");
  // The mask belongs to the whole process. It is restored before the first assertion, which could
  // leave the function early.
  umask(old);
  ASSERT_TRUE(file.ok());
  struct stat st {};
  ASSERT_EQ(stat((dir + "/new.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  auto missing = FileExporter::Open(dir + "/no/such/dir.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "file exporter endpoint error: open " + dir +
                                        "/no/such/dir.json: no such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace platform::trace
