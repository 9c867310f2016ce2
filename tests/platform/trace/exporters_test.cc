// The network exporters against receivers on loopback that decode what they
// are sent: the same spans and the same failures for every protocol.
#include "platform/trace/exporters.h"

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "platform/json/reader.h"
#include "tests/platform/trace/decoded.h"
#include "tests/platform/trace/otlp_receiver.h"
#include "tests/support/http_receiver.h"

namespace platform::trace {
namespace {

using namespace std::chrono_literals;
using testing::Behaviour;
using testing::DecodedSpan;

// ---- decoding what arrived ----

std::string HexOf(const std::string& bytes) {
  return Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void ReadOtlpValue(const std::string& key, const opentelemetry::proto::common::v1::AnyValue& v,
                   std::map<std::string, std::string>* text, std::map<std::string, char>* types) {
  using V = opentelemetry::proto::common::v1::AnyValue;
  switch (v.value_case()) {
    case V::kStringValue:
      (*text)[key] = v.string_value();
      (*types)[key] = 's';
      break;
    case V::kIntValue:
      (*text)[key] = std::to_string(v.int_value());
      (*types)[key] = 'i';
      break;
    case V::kDoubleValue: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v.double_value());
      (*text)[key] = std::string(buf, r.ptr);
      (*types)[key] = 'd';
      break;
    }
    case V::kBoolValue:
      (*text)[key] = v.bool_value() ? "true" : "false";
      (*types)[key] = 'b';
      break;
    default:
      (*types)[key] = '?';
  }
}

std::vector<DecodedSpan> FromOtlp(const testing::collector::ExportTraceServiceRequest& request) {
  std::vector<DecodedSpan> out;
  static const char* kKinds[] = {"UNSPECIFIED", "INTERNAL", "SERVER",
                                 "CLIENT",      "PRODUCER", "CONSUMER"};
  static const char* kCodes[] = {"UNSET", "OK", "ERROR"};
  for (const auto& rs : request.resource_spans()) {
    std::map<std::string, std::string> resource;
    std::map<std::string, char> ignored;
    for (const auto& kv : rs.resource().attributes()) {
      ReadOtlpValue(kv.key(), kv.value(), &resource, &ignored);
    }
    std::string service = resource["service.name"];
    resource.erase("service.name");
    for (const auto& ss : rs.scope_spans()) {
      for (const auto& s : ss.spans()) {
        DecodedSpan d;
        d.trace_id = HexOf(s.trace_id());
        d.span_id = HexOf(s.span_id());
        d.parent_id = HexOf(s.parent_span_id());
        d.name = s.name();
        d.kind = kKinds[s.kind() % 6];
        d.start_us = static_cast<int64_t>(s.start_time_unix_nano() / 1000);
        d.end_us = static_cast<int64_t>(s.end_time_unix_nano() / 1000);
        for (const auto& kv : s.attributes()) {
          ReadOtlpValue(kv.key(), kv.value(), &d.attributes, &d.types);
        }
        d.status = kCodes[s.status().code() % 3];
        d.status_message = s.status().message();
        for (const auto& e : s.events()) d.events.push_back(e.name());
        d.service = service;
        d.resource = resource;
        out.push_back(std::move(d));
      }
    }
  }
  return out;
}

// Zipkin carries no resource apart from the service name: the exporter puts
// the resource's other attributes among the tags, and so do we here.
std::vector<DecodedSpan> FromZipkin(const std::string& body) {
  std::vector<DecodedSpan> out;
  auto parsed = json::Parse(body);
  EXPECT_TRUE(parsed.ok()) << body;
  if (!parsed.ok() || !parsed->is_array()) return out;
  auto text = [](const json::Value* v) { return v == nullptr ? std::string() : v->text(); };
  for (const json::Value& s : parsed->array()) {
    DecodedSpan d;
    d.trace_id = text(s.Find("traceId"));
    d.span_id = text(s.Find("id"));
    d.parent_id = text(s.Find("parentId"));
    d.name = text(s.Find("name"));
    d.kind = s.Find("kind") != nullptr ? text(s.Find("kind")) : "INTERNAL";
    d.start_us = std::stoll(text(s.Find("timestamp")));
    d.end_us = d.start_us + std::stoll(text(s.Find("duration")));
    if (const json::Value* ep = s.Find("localEndpoint")) d.service = text(ep->Find("serviceName"));
    d.status = "UNSET";
    if (const json::Value* tags = s.Find("tags")) {
      for (const auto& [k, v] : tags->object()) {
        EXPECT_TRUE(v.is_string()) << k;
        if (k == "otel.status_code") {
          d.status = v.text();
        } else if (k == "error") {
          d.status_message = v.text();
        } else {
          d.attributes[k] = v.text();
        }
      }
    }
    if (const json::Value* notes = s.Find("annotations")) {
      for (const json::Value& a : notes->array()) {
        std::string value = text(a.Find("value"));
        d.events.push_back(value.substr(0, value.find(": ")));
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

// ---- one receiver per protocol, behind one face ----

class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual std::string Endpoint() = 0;
  virtual void Set(Behaviour b) = 0;
  virtual bool Wait(size_t requests) = 0;
  virtual size_t Requests() = 0;
  virtual std::vector<DecodedSpan> Spans() = 0;
  // The OTLP headers as the receiver saw them, by lower-case name.
  virtual std::multimap<std::string, std::string> Headers() = 0;
};

class HttpBased : public Receiver {
 public:
  explicit HttpBased(std::function<std::vector<DecodedSpan>(const std::string&)> decode,
                     std::string path, std::string content_type)
      : decode_(std::move(decode)), path_(std::move(path)), type_(std::move(content_type)) {
    http_.Answer(200, "OK");
  }
  std::string Endpoint() override { return http_.Url(path_); }
  void Set(Behaviour b) override {
    if (b == Behaviour::kFail) {
      http_.Answer(500, "Internal Server Error");
    } else {
      http_.Answer(200, "OK");
    }
    if (b == Behaviour::kHold) http_.SetMode(testsupport::HttpReceiver::Mode::kNeverAnswer);
  }
  bool Wait(size_t n) override { return http_.WaitFor(n, 10s).size() >= n; }
  size_t Requests() override { return http_.Received().size(); }
  std::vector<DecodedSpan> Spans() override {
    std::vector<DecodedSpan> out;
    for (const auto& r : http_.Received()) {
      EXPECT_EQ(r.method, "POST");
      auto type = r.headers.find("content-type");
      EXPECT_EQ(type == r.headers.end() ? "" : type->second, type_);
      for (auto& s : decode_(r.body)) out.push_back(std::move(s));
    }
    return out;
  }
  std::multimap<std::string, std::string> Headers() override {
    std::multimap<std::string, std::string> out;
    for (const auto& r : http_.Received()) out.insert(r.headers.begin(), r.headers.end());
    return out;
  }
  std::vector<testsupport::ReceivedRequest> Raw() { return http_.Received(); }

 private:
  testsupport::HttpReceiver http_;
  std::function<std::vector<DecodedSpan>(const std::string&)> decode_;
  std::string path_;
  std::string type_;
};

class GrpcBased : public Receiver {
 public:
  std::string Endpoint() override { return "127.0.0.1:" + std::to_string(grpc_.port()); }
  void Set(Behaviour b) override { grpc_.Set(b); }
  bool Wait(size_t n) override { return grpc_.WaitCalls(n); }
  size_t Requests() override { return grpc_.Calls().size(); }
  std::vector<DecodedSpan> Spans() override {
    std::vector<DecodedSpan> out;
    for (const auto& c : grpc_.Calls()) {
      for (auto& s : FromOtlp(c.request)) out.push_back(std::move(s));
    }
    return out;
  }
  std::multimap<std::string, std::string> Headers() override {
    std::multimap<std::string, std::string> out;
    for (const auto& c : grpc_.Calls()) out.insert(c.metadata.begin(), c.metadata.end());
    return out;
  }

 private:
  testing::OtlpGrpcReceiver grpc_;
};

std::vector<DecodedSpan> FromOtlpBody(const std::string& body) {
  testing::collector::ExportTraceServiceRequest request;
  EXPECT_TRUE(request.ParseFromString(body));
  return FromOtlp(request);
}

struct Protocol {
  std::string batcher;
  bool typed;             // attribute types survive
  bool resource_in_tags;  // the resource's attributes come back among the span's
  std::function<std::unique_ptr<Receiver>()> receiver;
  std::function<Result<std::shared_ptr<SpanExporter>>(const ExporterSettings&)> build;
};

void PrintTo(const Protocol& p, std::ostream* os) { *os << p.batcher; }

std::vector<Protocol> Protocols() {
  return {
      {"zipkin", false, true,
       [] { return std::make_unique<HttpBased>(FromZipkin, "/api/v2/spans", "application/json"); },
       NewZipkinExporter},
      {"otlphttp", true, false,
       [] { return std::make_unique<HttpBased>(FromOtlpBody, "", "application/x-protobuf"); },
       NewOtlpHttpExporter},
      {"otlpgrpc", true, false, [] { return std::make_unique<GrpcBased>(); }, NewOtlpGrpcExporter},
  };
}

// ---- spans to send ----

std::shared_ptr<const Resource> TestResource() {
  auto r = std::make_shared<Resource>();
  r->attributes = {{"deployment.environment", "test"}, {"service.name", "action-api"}};
  return r;
}

std::unique_ptr<SpanData> MakeSpan(const std::string& name, SpanKind kind, const TraceId& trace,
                                   const SpanId& parent) {
  auto s = std::make_unique<SpanData>();
  s->name = name;
  s->kind = kind;
  s->context.trace_id = trace;
  s->context.span_id = NewSpanId();
  s->context.flags = 1;
  s->parent_span_id = parent;
  s->start = Clock::time_point(std::chrono::microseconds(1'700'000'000'123'456));
  s->end = s->start + 2500us;
  s->resource = TestResource();
  return s;
}

// A server span with typed attributes, an error and an event; its client
// child with status OK; an internal grandchild with nothing else.
SpanBatch ThreeSpans() {
  TraceId trace = NewTraceId();
  SpanBatch batch;
  auto root = MakeSpan("/get-actions", SpanKind::kServer, trace, SpanId{});
  root->attributes = {{"http.method", "GET"},
                      {"http.status_code", 503},
                      {"sample.ratio", 1.5},
                      {"cache.hit", false}};
  root->status = StatusCode::kError;
  root->status_description = "backend down";
  root->events.push_back(Event{"exception", root->start + 1000us, {{"exception.message", "boom"}}});
  auto child =
      MakeSpan("action.Action/GetActions", SpanKind::kClient, trace, root->context.span_id);
  child->status = StatusCode::kOk;
  auto grandchild = MakeSpan("query", SpanKind::kInternal, trace, child->context.span_id);
  batch.push_back(std::move(root));
  batch.push_back(std::move(child));
  batch.push_back(std::move(grandchild));
  return batch;
}

SpanBatch Spans(size_t n) {
  SpanBatch batch;
  for (size_t i = 0; i < n; ++i) {
    batch.push_back(MakeSpan("span-" + std::to_string(i), SpanKind::kInternal, NewTraceId(), {}));
  }
  return batch;
}

// Counts what reaches the error handler while it lives.
class ErrorCounter {
 public:
  ErrorCounter() {
    SetErrorHandler([this](const Error& e) {
      std::lock_guard<std::mutex> lock(mu_);
      texts_.push_back(e.Text());
    });
  }
  ~ErrorCounter() {
    SetErrorHandler([](const Error&) {});
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
};

class ExportersTest : public ::testing::TestWithParam<Protocol> {};

TEST_P(ExportersTest, SpansArriveWhole) {
  const Protocol& p = GetParam();
  auto receiver = p.receiver();
  auto exporter = p.build(ExporterSettings{receiver->Endpoint(), {}, "", 10s});
  ASSERT_TRUE(exporter.ok()) << exporter.error().Text();
  SpanBatch sent = ThreeSpans();
  Error err = (*exporter)->Export(sent);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(receiver->Wait(1));
  EXPECT_EQ(receiver->Requests(), 1u);  // one batch, one request

  std::vector<DecodedSpan> got = receiver->Spans();
  ASSERT_EQ(got.size(), 3u);
  const char* kinds[] = {"SERVER", "CLIENT", "INTERNAL"};
  const char* statuses[] = {"ERROR", "OK", "UNSET"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const SpanData& s = *sent[i];
    const DecodedSpan& d = got[i];
    EXPECT_EQ(d.name, s.name);
    EXPECT_EQ(d.trace_id, Hex(s.context.trace_id));
    EXPECT_EQ(d.span_id, Hex(s.context.span_id));
    EXPECT_EQ(d.parent_id, s.parent_span_id == SpanId{} ? "" : Hex(s.parent_span_id));
    EXPECT_EQ(d.kind, kinds[i]);
    EXPECT_EQ(d.start_us, 1'700'000'000'123'456);
    EXPECT_EQ(d.end_us - d.start_us, 2500);
    EXPECT_EQ(d.status, statuses[i]);
    EXPECT_EQ(d.service, "action-api");
    std::map<std::string, std::string> resource = {{"deployment.environment", "test"}};
    std::map<std::string, std::string> attrs;
    if (p.resource_in_tags) {
      attrs = resource;
    } else {
      EXPECT_EQ(d.resource, resource);
    }
    if (i == 0) {
      attrs.insert({{"http.method", "GET"},
                    {"http.status_code", "503"},
                    {"sample.ratio", "1.5"},
                    {"cache.hit", "false"}});
      EXPECT_EQ(d.status_message, "backend down");
      EXPECT_EQ(d.events, std::vector<std::string>{"exception"});
      if (p.typed) {
        std::map<std::string, char> types = {{"http.method", 's'},
                                             {"http.status_code", 'i'},
                                             {"sample.ratio", 'd'},
                                             {"cache.hit", 'b'}};
        EXPECT_EQ(d.types, types);
      }
    } else {
      EXPECT_TRUE(d.events.empty());
    }
    EXPECT_EQ(d.attributes, attrs);
  }
}

// Through the batch processor: every failed export is one error, whatever
// the number of spans in it, and the next batch is tried all the same.
TEST_P(ExportersTest, EachFailedBatchIsOneError) {
  const Protocol& p = GetParam();
  auto receiver = p.receiver();
  receiver->Set(Behaviour::kFail);
  auto exporter = p.build(ExporterSettings{receiver->Endpoint(), {}, "", 10s});
  ASSERT_TRUE(exporter.ok()) << exporter.error().Text();
  ErrorCounter errors;
  {
    BatchSpanProcessor processor(*exporter, BatchOptions{64, 5, 1h});
    for (auto& s : Spans(10)) processor.OnEnd(std::move(s));
    processor.ForceFlush();
    EXPECT_EQ(receiver->Requests(), 2u);
    processor.Shutdown();
  }
  std::vector<std::string> texts = errors.Texts();
  ASSERT_EQ(texts.size(), 2u);
  for (const std::string& t : texts) {
    EXPECT_NE(t.find(p.batcher + " exporter: 5 spans not sent"), std::string::npos) << t;
  }
}

// A collector that does not answer costs one time limit per batch, and one
// that is not there fails at once; both are errors, neither is a crash.
TEST_P(ExportersTest, SlowOrAbsentCollectorFailsTheExport) {
  const Protocol& p = GetParam();
  auto receiver = p.receiver();
  receiver->Set(Behaviour::kHold);
  auto slow = p.build(ExporterSettings{receiver->Endpoint(), {}, "", 300ms});
  ASSERT_TRUE(slow.ok()) << slow.error().Text();
  auto started = std::chrono::steady_clock::now();
  Error err = (*slow)->Export(Spans(2));
  EXPECT_TRUE(err);
  // The limit is 300 ms; well past it means the limit did not hold.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

  std::string endpoint = receiver->Endpoint();
  receiver.reset();
  auto absent = p.build(ExporterSettings{endpoint, {}, "", 2s});
  ASSERT_TRUE(absent.ok()) << absent.error().Text();
  err = (*absent)->Export(Spans(2));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("2 spans not sent"), std::string::npos) << err.Text();
}

// While an export is held by the collector, OnEnd still returns at once and
// what the queue cannot hold is dropped and counted, not kept.
TEST_P(ExportersTest, HeldExportNeitherBlocksNorGrows) {
  const Protocol& p = GetParam();
  auto receiver = p.receiver();
  receiver->Set(Behaviour::kHold);  // until the receiver goes
  auto exporter = p.build(ExporterSettings{receiver->Endpoint(), {}, "", 10min});
  ASSERT_TRUE(exporter.ok()) << exporter.error().Text();
  ErrorCounter errors;
  BatchSpanProcessor processor(*exporter, BatchOptions{8, 4, 1h});
  for (auto& s : Spans(4)) processor.OnEnd(std::move(s));  // a full batch: exported now
  ASSERT_TRUE(receiver->Wait(1));
  for (auto& s : Spans(200)) processor.OnEnd(std::move(s));
  EXPECT_EQ(receiver->Requests(), 1u);  // still held
  EXPECT_EQ(processor.Dropped(), 200u - 8u);
  receiver.reset();  // answers the held request and goes away
  processor.Shutdown();
}

TEST_P(ExportersTest, HeadersGoAlongAndStayOutOfErrors) {
  const Protocol& p = GetParam();
  auto receiver = p.receiver();
  std::map<std::string, std::string> headers = {{"Authorization", "Bearer s3cret-token"},
                                                {"x-tenant", "team a"}};
  auto exporter = p.build(ExporterSettings{receiver->Endpoint(), headers, "", 10s});
  ASSERT_TRUE(exporter.ok()) << exporter.error().Text();
  ASSERT_FALSE((*exporter)->Export(Spans(1)));
  auto got = receiver->Headers();
  auto has = [&](const std::string& k, const std::string& v) {
    auto [b, e] = got.equal_range(k);
    for (auto it = b; it != e; ++it) {
      if (it->second == v) return true;
    }
    return false;
  };
  // The headers are OTLP settings: Zipkin does not send them.
  bool otlp = p.batcher != "zipkin";
  EXPECT_EQ(has("authorization", "Bearer s3cret-token"), otlp);
  EXPECT_EQ(has("x-tenant", "team a"), otlp);

  receiver->Set(Behaviour::kFail);
  Error err = (*exporter)->Export(Spans(1));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find("s3cret"), std::string::npos) << err.Text();
}

INSTANTIATE_TEST_SUITE_P(Protocols, ExportersTest, ::testing::ValuesIn(Protocols()),
                         [](const auto& info) { return info.param.batcher; });

// ---- settings refused when the exporter is built ----

TEST(ExporterSettingsTest, BadSettingsAreRefusedWithoutTheirSecrets) {
  using Build = Result<std::shared_ptr<SpanExporter>> (*)(const ExporterSettings&);
  struct Case {
    const char* what;
    Build build;
    std::string endpoint;
    std::map<std::string, std::string> headers;
    std::string expected;  // part of the error
  };
  const Case cases[] = {
      {"zipkin, not a URL",
       NewZipkinExporter,
       "127.0.0.1:9411",
       {},
       "zipkin exporter: the endpoint"},
      {"zipkin, another scheme",
       NewZipkinExporter,
       "https://127.0.0.1:9411/api/v2/spans",
       {},
       "not an http URL"},
      {"zipkin, empty", NewZipkinExporter, "", {}, "not a URL"},
      {"otlphttp, not a URL",
       NewOtlpHttpExporter,
       "collector",
       {},
       "otlphttp exporter: the endpoint"},
      {"otlphttp, line break in a value",
       NewOtlpHttpExporter,
       "http://127.0.0.1:4318",
       {{"authorization", "Bearer secret\r\nx-evil: 1"}},
       "authorization"},
      {"otlphttp, blank in a name",
       NewOtlpHttpExporter,
       "http://127.0.0.1:4318",
       {{"bad name", "secret"}},
       "not a token"},
      {"otlphttp, empty name",
       NewOtlpHttpExporter,
       "http://127.0.0.1:4318",
       {{"", "secret"}},
       "not a token"},
      {"otlphttp, NUL in a value",
       NewOtlpHttpExporter,
       "http://127.0.0.1:4318",
       {{"x-key", std::string("sec\0ret", 7)}},
       "x-key"},
      {"otlpgrpc, no port", NewOtlpGrpcExporter, "collector", {}, "host:port"},
      {"otlpgrpc, port zero", NewOtlpGrpcExporter, "collector:0", {}, "port"},
      {"otlpgrpc, port too big", NewOtlpGrpcExporter, "collector:65536", {}, "port"},
      {"otlpgrpc, a path without a scheme",
       NewOtlpGrpcExporter,
       "collector:4317/v1",
       {},
       "neither host:port nor a URL"},
      {"otlpgrpc, user information",
       NewOtlpGrpcExporter,
       "http://secret@collector:4317",
       {},
       "otlpgrpc exporter"},
      {"otlpgrpc, URL without port", NewOtlpGrpcExporter, "http://collector/v1", {}, "host:port"},
      {"otlpgrpc, empty", NewOtlpGrpcExporter, "", {}, "host:port"},
      {"otlpgrpc, grpc's own header",
       NewOtlpGrpcExporter,
       "127.0.0.1:4317",
       {{"grpc-timeout", "secret"}},
       "grpc-timeout"},
      {"otlpgrpc, name gRPC cannot take",
       NewOtlpGrpcExporter,
       "127.0.0.1:4317",
       {{"x!key", "secret"}},
       "x!key"},
      {"otlpgrpc, line break in a value",
       NewOtlpGrpcExporter,
       "127.0.0.1:4317",
       {{"authorization", "secret\n"}},
       "authorization"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto built = c.build(ExporterSettings{c.endpoint, c.headers, "", 10s});
    ASSERT_FALSE(built.ok());
    std::string text = built.error().Text();
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
}

TEST(ExporterSettingsTest, GrpcTargets) {
  struct Case {
    std::string endpoint;
    std::string target;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:4317", "127.0.0.1:4317"},
           {"collector.observability:4317", "collector.observability:4317"},
           {"http://collector:4317", "collector:4317"},
           {"http://collector:4317/v1/traces?x=1", "collector:4317"},
           {"[::1]:4317", "[::1]:4317"},
           {"http://[::1]:4317/", "[::1]:4317"},
       }) {
    auto target = OtlpGrpcTarget(c.endpoint);
    ASSERT_TRUE(target.ok()) << c.endpoint << ": " << target.error().Text();
    EXPECT_EQ(*target, c.target) << c.endpoint;
  }
}

TEST(OtlpHttpTest, PathIsTheSettingOrTheDefault) {
  for (const auto& [path, expected] : std::vector<std::pair<std::string, std::string>>{
           {"", "/v1/traces"}, {"/otlp/v1/traces", "/otlp/v1/traces"}, {"custom", "/custom"}}) {
    HttpBased receiver(FromOtlpBody, "/ignored", "application/x-protobuf");
    auto exporter = NewOtlpHttpExporter(ExporterSettings{receiver.Endpoint(), {}, path, 10s});
    ASSERT_TRUE(exporter.ok()) << exporter.error().Text();
    ASSERT_FALSE((*exporter)->Export(Spans(1)));
    ASSERT_EQ(receiver.Raw().size(), 1u);
    EXPECT_EQ(receiver.Raw()[0].target, expected);
  }
}

}  // namespace
}  // namespace platform::trace
