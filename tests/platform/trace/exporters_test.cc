// The network exporters against receivers on loopback that decode what they
// are sent: the same spans and the same failures for every protocol.
#include "platform/trace/exporters.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/reader.h"
#include "tests/platform/trace/decoded.h"
#include "tests/platform/trace/otlp_receiver.h"
#include "tests/platform/trace/thrift_reader.h"
#include "tests/support/http_receiver.h"

namespace platform::trace {
namespace {

using namespace std::chrono_literals;
using testing::Behaviour;
using testing::DecodedSpan;

// ---- decoding what arrived ----

std::string HexOf(const std::string& bytes) {
  // Protobuf hands over ids as byte strings. An empty one gives "", which is how a root span's
  // parent arrives.
  return Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Stores the value as text and its type as a letter under the same key. Kinds that are not handled
// get the type '?' and no text, so a comparison with the expected attributes fails.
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
      // to_chars writes the shortest text that reads back as the same number: 1.5 gives "1.5",
      // where std::to_string would give "1.500000". It adds no terminator, so r.ptr marks the end.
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

// Flattens the request's nesting of resources, scopes and spans into one list. Spans below the
// same resource each get a copy of its attributes, so they can be checked on their own.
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
    // The subscript creates an empty entry if the name is missing, and the erase removes it again.
    // A resource without a service name gives "" and no stray attribute.
    std::string service = resource["service.name"];
    resource.erase("service.name");
    for (const auto& ss : rs.scope_spans()) {
      for (const auto& s : ss.spans()) {
        DecodedSpan d;
        d.trace_id = HexOf(s.trace_id());
        d.span_id = HexOf(s.span_id());
        d.parent_id = HexOf(s.parent_span_id());
        d.name = s.name();
        // The remainder keeps a kind past the end of the table from reading beyond it; 6 would
        // come back as "UNSPECIFIED". The status code below is handled the same way.
        d.kind = kKinds[s.kind() % 6];
        // OTLP has nanoseconds where Zipkin and Jaeger have microseconds, so the shared shape uses
        // the coarser unit.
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
  // EXPECT records the failure and carries on, so this return is what keeps a body that did not
  // parse from being used below.
  if (!parsed.ok() || !parsed->is_array()) return out;
  // A missing member reads as "". That covers a root span, which need not have a parentId.
  auto text = [](const json::Value* v) { return v == nullptr ? std::string() : v->text(); };
  for (const json::Value& s : parsed->array()) {
    DecodedSpan d;
    d.trace_id = text(s.Find("traceId"));
    d.span_id = text(s.Find("id"));
    d.parent_id = text(s.Find("parentId"));
    d.name = text(s.Find("name"));
    // Zipkin has no kind for internal spans, so its absence stands for INTERNAL.
    d.kind = s.Find("kind") != nullptr ? text(s.Find("kind")) : "INTERNAL";
    // The timestamp and the duration are required: stoll throws on the empty text of a missing
    // member. Both are in microseconds, so their sum is the end time.
    d.start_us = std::stoll(text(s.Find("timestamp")));
    d.end_us = d.start_us + std::stoll(text(s.Find("duration")));
    if (const json::Value* ep = s.Find("localEndpoint")) d.service = text(ep->Find("serviceName"));
    d.status = "UNSET";
    if (const json::Value* tags = s.Find("tags")) {
      for (const auto& [k, v] : tags->object()) {
        EXPECT_TRUE(v.is_string()) << k;
        // The status travels as tags. They are taken out here so that the attributes left over can
        // be compared with what the test set.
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
        // Keeps the event's name, the part before the first ": ". Without a separator find gives
        // npos, and substr then returns the whole value.
        d.events.push_back(value.substr(0, value.find(": ")));
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Writes the highest byte first, as ids are printed: 1 becomes "0000000000000001". The cast to
// unsigned comes before the shift, so a negative id brings in no sign bits.
std::string Hex64(int64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (56 - 8 * i));
  return Hex(b, 8);
}

// A Jaeger Tag into text and type; the key.
std::string ReadJaegerTag(const testing::ThriftValue& tag, std::map<std::string, std::string>* text,
                          std::map<std::string, char>* types) {
  const std::string& key = tag.at(1).s;
  // Field 2 says which of the fields 3 to 6 holds the value: text, double, bool or integer. An
  // unknown type is marked '?' and leaves no text.
  switch (tag.at(2).i) {
    case 0:
      (*text)[key] = tag.at(3).s;
      (*types)[key] = 's';
      break;
    case 1: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, tag.at(4).d);
      (*text)[key] = std::string(buf, r.ptr);
      (*types)[key] = 'd';
      break;
    }
    case 2:
      (*text)[key] = tag.at(5).i != 0 ? "true" : "false";
      (*types)[key] = 'b';
      break;
    case 3:
      (*text)[key] = std::to_string(tag.at(6).i);
      (*types)[key] = 'i';
      break;
    default:
      (*types)[key] = '?';
  }
  return key;
}

// A Batch struct: the process, then the spans, with Jaeger's conventions for
// kind and status taken back out of the tags.
std::vector<DecodedSpan> FromJaegerBatch(const testing::ThriftValue& batch) {
  std::vector<DecodedSpan> out;
  const testing::ThriftValue& process = batch.at(1);
  std::map<std::string, std::string> resource;
  std::map<std::string, char> ignored;
  // The process may come without tags; its service name, field 1, is read for every span below.
  if (process.has(2)) {
    for (const auto& tag : process.at(2).items) ReadJaegerTag(tag, &resource, &ignored);
  }
  for (const auto& s : batch.at(2).items) {
    DecodedSpan d;
    // Jaeger splits the 128-bit trace id into two integers, the low half in field 1 and the high
    // half in field 2. The high half has to come first to give the usual 32 digits.
    d.trace_id = Hex64(s.at(2).i) + Hex64(s.at(1).i);
    d.span_id = Hex64(s.at(3).i);
    // The parent id is a plain integer here, so zero stands for no parent and becomes "" as in the
    // other decoders.
    d.parent_id = s.at(4).i == 0 ? "" : Hex64(s.at(4).i);
    d.name = s.at(5).s;
    d.start_us = s.at(8).i;
    // Field 9 is a duration, not an end time: a start of 1000 and a duration of 2500 end at 3500.
    d.end_us = s.at(8).i + s.at(9).i;
    if (s.has(10)) {
      for (const auto& tag : s.at(10).items) ReadJaegerTag(tag, &d.attributes, &d.types);
    }
    // Removes a tag and its type and returns its text, or "" if it is absent. After the calls
    // below only the span's own attributes remain. The value is copied first, because erasing
    // destroys the entry.
    auto take = [&d](const std::string& key) {
      auto it = d.attributes.find(key);
      if (it == d.attributes.end()) return std::string();
      std::string v = it->second;
      d.attributes.erase(it);
      d.types.erase(key);
      return v;
    };
    std::string kind = take("span.kind");
    d.kind = kind == "server"   ? "SERVER"
             : kind == "client" ? "CLIENT"
             : kind.empty()     ? "INTERNAL"
                                : kind;
    d.status = take("otel.status_code");
    if (d.status.empty()) d.status = "UNSET";
    d.status_message = take("otel.status_description");
    // The error tag has to be there as "true" exactly when the status is ERROR. A tag saying
    // "false" fails the check as well.
    EXPECT_EQ(take("error"), d.status == "ERROR" ? "true" : "");
    if (s.has(11)) {
      for (const auto& log : s.at(11).items) {
        std::map<std::string, std::string> fields;
        std::map<std::string, char> field_types;
        for (const auto& f : log.at(2).items) ReadJaegerTag(f, &fields, &field_types);
        // The event's name is itself one of the log's fields. If it is missing, an empty name is
        // stored and the comparison fails.
        d.events.push_back(fields["event"]);
      }
    }
    d.service = process.at(1).s;
    d.resource = resource;
    out.push_back(std::move(d));
  }
  return out;
}

// Reading damaged data throws. Catching it here turns that into a recorded failure with an empty
// result, so the caller still reports what it expected.
std::vector<DecodedSpan> FromJaegerBinary(const std::string& body) {
  try {
    testing::ThriftReader reader(body, false);
    auto batch = reader.Struct();
    // Bytes left after the struct would mean that writer and reader disagree about where the
    // message ends.
    EXPECT_TRUE(reader.AtEnd());
    return FromJaegerBatch(batch);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a Thrift binary Batch: " << e.what();
    return {};
  }
}

// An emitBatch datagram: the message, its arguments, the Batch.
struct AgentDatagram {
  // The message's sequence number, with which the splitting test tells datagrams apart.
  int32_t seq = 0;
  std::vector<DecodedSpan> spans;
};
AgentDatagram FromJaegerCompact(const std::string& datagram) {
  try {
    testing::ThriftReader reader(datagram, true);
    uint8_t type = 0;
    AgentDatagram d;
    EXPECT_EQ(reader.MessageHeader(&type, &d.seq), "emitBatch");
    EXPECT_EQ(type, 4);  // oneway
    auto args = reader.Struct();
    EXPECT_TRUE(reader.AtEnd());
    // The call's one argument that is read, field 1, is the Batch, in the same layout as the
    // collector's body, so both share one decoder.
    d.spans = FromJaegerBatch(args.at(1));
    return d;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a compact emitBatch message: " << e.what();
    return {};
  }
}

// A UDP socket on loopback that keeps every datagram.
class UdpReceiver {
 public:
  UdpReceiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and bind picks a free one. getsockname then reads back which port
    // it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int big = 4 << 20;  // room for a burst of full datagrams
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "bind";
    }
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket is bound, since the thread uses fd_ from its first pass.
    thread_ = std::thread([this] {
      // 128 KiB is more than a UDP datagram can carry, so recv never cuts one short and the size
      // checks see its true length.
      std::string buf(1 << 17, '\0');
      while (!stopped_) {
        pollfd p{fd_, POLLIN, 0};
        // Wakes at least every 50 ms to look at stopped_. A plain blocking recv would leave the
        // destructor waiting for a datagram that may never come.
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0) continue;
        std::lock_guard<std::mutex> lock(mu_);
        datagrams_.emplace_back(buf.data(), static_cast<size_t>(n));
        cv_.notify_all();
      }
    });
  }
  // The order matters: the thread is joined before the socket is closed, so it cannot poll a
  // descriptor that has been closed or given to another file.
  ~UdpReceiver() {
    stopped_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Returns what has arrived after at most 10 s, which may be fewer than n, so the caller has to
  // check the size.
  std::vector<std::string> Wait(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return datagrams_.size() >= n; });
    return datagrams_;
  }
  std::vector<std::string> Datagrams() {
    std::lock_guard<std::mutex> lock(mu_);
    return datagrams_;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> datagrams_;
  std::thread thread_;
};

// ---- one receiver per protocol, behind one face ----

class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual std::string Endpoint() = 0;
  virtual void Set(Behaviour b) = 0;
  // Returns false if the requests have not arrived in time, instead of blocking for good.
  virtual bool Wait(size_t requests) = 0;
  virtual size_t Requests() = 0;
  // Decodes everything received so far on each call, and nothing is consumed by it. A body that
  // cannot be decoded is recorded as a test failure.
  virtual std::vector<DecodedSpan> Spans() = 0;
  // The OTLP headers as the receiver saw them, by lower-case name.
  virtual std::multimap<std::string, std::string> Headers() = 0;
};

// Serves the protocols that post a body over HTTP. They differ only in the decoder, the path and
// the expected content type, which the constructor takes.
class HttpBased : public Receiver {
 public:
  explicit HttpBased(std::function<std::vector<DecodedSpan>(const std::string&)> decode,
                     std::string path, std::string content_type)
      : decode_(std::move(decode)), path_(std::move(path)), type_(std::move(content_type)) {
    // Accepts requests unless a test calls Set, so the delivery tests need no setup.
    http_.Answer(200, "OK");
  }
  std::string Endpoint() override { return http_.Url(path_); }
  void Set(Behaviour b) override {
    if (b == Behaviour::kFail) {
      http_.Answer(500, "Internal Server Error");
    } else {
      http_.Answer(200, "OK");
    }
    // Holding is a mode of the receiver and not an answer, so it is set apart from the status
    // above.
    if (b == Behaviour::kHold) http_.SetMode(testsupport::HttpReceiver::Mode::kNeverAnswer);
  }
  bool Wait(size_t n) override { return http_.WaitFor(n, 10s).size() >= n; }
  size_t Requests() override { return http_.Received().size(); }
  std::vector<DecodedSpan> Spans() override {
    std::vector<DecodedSpan> out;
    for (const auto& r : http_.Received()) {
      // Method and content type are checked here, so each test that reads spans checks them as
      // well. A missing content type compares as "".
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
  // The requests undecoded, for a test that needs the target path.
  std::vector<testsupport::ReceivedRequest> Raw() { return http_.Received(); }

 private:
  testsupport::HttpReceiver http_;
  std::function<std::vector<DecodedSpan>(const std::string&)> decode_;
  std::string path_;
  std::string type_;
};

// Takes the same OTLP message as the HTTP variant, already parsed by the gRPC service, so both go
// through FromOtlp. Request metadata takes the place of headers.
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

class UdpBased : public Receiver {
 public:
  std::string Endpoint() override { return "udp://127.0.0.1:" + std::to_string(udp_.port()); }
  // No answer means no failure or delay to imitate. The agent is therefore left out of Protocols,
  // whose tests call Set, and is added in Deliveries.
  void Set(Behaviour) override { ADD_FAILURE() << "a UDP receiver does not answer"; }
  // Counts datagrams, not spans: one batch may need several.
  bool Wait(size_t n) override { return udp_.Wait(n).size() >= n; }
  size_t Requests() override { return udp_.Datagrams().size(); }
  std::vector<DecodedSpan> Spans() override {
    std::vector<DecodedSpan> out;
    for (const auto& d : udp_.Datagrams()) {
      // The loop binds to a member of a temporary, which keeps the whole AgentDatagram alive until
      // the loop ends.
      for (auto& s : FromJaegerCompact(d).spans) out.push_back(std::move(s));
    }
    return out;
  }
  std::multimap<std::string, std::string> Headers() override { return {}; }
  UdpReceiver& udp() { return udp_; }

 private:
  UdpReceiver udp_;
};

std::vector<DecodedSpan> FromOtlpBody(const std::string& body) {
  testing::collector::ExportTraceServiceRequest request;
  EXPECT_TRUE(request.ParseFromString(body));
  return FromOtlp(request);
}

// One row of the parameterised tests: how to build the exporter, a receiver that understands it,
// and what the protocol loses on the way.
struct Protocol {
  // Also the suffix of the test's name, so it may hold only letters, digits and underscores.
  std::string batcher;
  bool typed;             // attribute types survive
  bool resource_in_tags;  // the resource's attributes come back among the span's
  // A factory and not an object, so that each test gets a fresh receiver with its own port and an
  // empty record.
  std::function<std::unique_ptr<Receiver>()> receiver;
  std::function<Result<std::shared_ptr<SpanExporter>>(const ExporterSettings&)> build;
};

// GoogleTest finds this by argument lookup when it prints a parameter; without it a failure would
// show the struct as raw bytes.
void PrintTo(const Protocol& p, std::ostream* os) { *os << p.batcher; }

// The Zipkin and Jaeger endpoints carry the full path. The OTLP one has none, because that
// exporter adds the path itself.
std::vector<Protocol> Protocols() {
  return {
      {"zipkin", false, true,
       [] { return std::make_unique<HttpBased>(FromZipkin, "/api/v2/spans", "application/json"); },
       NewZipkinExporter},
      {"otlphttp", true, false,
       [] { return std::make_unique<HttpBased>(FromOtlpBody, "", "application/x-protobuf"); },
       NewOtlpHttpExporter},
      {"otlpgrpc", true, false, [] { return std::make_unique<GrpcBased>(); }, NewOtlpGrpcExporter},
      {"jaeger_collector", true, false,
       [] {
         return std::make_unique<HttpBased>(FromJaegerBinary, "/api/traces",
                                            "application/x-thrift");
       },
       NewJaegerExporter},
  };
}

// With the Jaeger agent, which takes datagrams and never answers.
std::vector<Protocol> Deliveries() {
  std::vector<Protocol> out = Protocols();
  out.push_back({"jaeger_agent", true, false, [] { return std::make_unique<UdpBased>(); },
                 NewJaegerExporter});
  return out;
}

// ---- spans to send ----

std::shared_ptr<const Resource> TestResource() {
  auto r = std::make_shared<Resource>();
  // Two attributes, so a decoder has to pick out service.name and still pass the other one on.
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
  // A whole number of microseconds, so protocols without nanoseconds return it unchanged.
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
  // One attribute for each type: text, integer, double and bool.
  root->attributes = {{"http.method", "GET"},
                      {"http.status_code", 503},
                      {"sample.ratio", 1.5},
                      {"cache.hit", false}};
  root->status = StatusCode::kError;
  root->status_description = "backend down";
  root->events.push_back(Event{"exception", root->start + 1000us, {{"exception.message", "boom"}}});
  // The child's parent id is read from root, so the moves into the batch have to wait until all
  // three spans are linked.
  auto child =
      MakeSpan("action.Action/GetActions", SpanKind::kClient, trace, root->context.span_id);
  child->status = StatusCode::kOk;
  auto grandchild = MakeSpan("query", SpanKind::kInternal, trace, child->context.span_id);
  batch.push_back(std::move(root));
  batch.push_back(std::move(child));
  batch.push_back(std::move(grandchild));
  return batch;
}

// Each span starts a trace of its own and has no parent, so the spans differ in name and ids and
// in nothing else.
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
    // The handler is global, and the processor calls it from its worker thread, hence the lock.
    SetErrorHandler([this](const Error& e) {
      std::lock_guard<std::mutex> lock(mu_);
      texts_.push_back(e.Text());
    });
  }
  // Puts in a handler that does nothing, since the old one points to this object. An ErrorCounter
  // is therefore declared before the processor it listens to, so that it is destroyed after it.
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

// The two suites share a parameter type but not their values: this one needs a collector that can
// fail or hold, DeliveryTest also runs against the agent.
class ExportersTest : public ::testing::TestWithParam<Protocol> {};
class DeliveryTest : public ::testing::TestWithParam<Protocol> {};

TEST_P(DeliveryTest, SpansArriveWhole) {
  const Protocol& p = GetParam();
  auto receiver = p.receiver();
  auto exporter = p.build(ExporterSettings{receiver->Endpoint(), {}, "", 10s});
  ASSERT_TRUE(exporter.ok()) << exporter.error().Text();
  SpanBatch sent = ThreeSpans();
  Error err = (*exporter)->Export(sent);
  ASSERT_FALSE(err) << err.Text();
  // Needed for UDP, where Export returns once the datagram is sent, before the receiver has read
  // it.
  ASSERT_TRUE(receiver->Wait(1));
  EXPECT_EQ(receiver->Requests(), 1u);  // one batch, one request

  std::vector<DecodedSpan> got = receiver->Spans();
  ASSERT_EQ(got.size(), 3u);
  // Both tables follow the order of ThreeSpans: root, child, grandchild.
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
    // service.name is left out, because the decoders move it to the service field checked above.
    std::map<std::string, std::string> resource = {{"deployment.environment", "test"}};
    std::map<std::string, std::string> attrs;
    if (p.resource_in_tags) {
      // Where the resource comes back among the tags, it is expected on all three spans, even on
      // those without attributes of their own.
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
      // Types can be checked only where the protocol keeps them; as text, 503 and "503" look the
      // same.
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
    // Ten spans in batches of 5 make two exports. The queue of 64 drops none, and the delay of an
    // hour keeps the timer out of it.
    BatchSpanProcessor processor(*exporter, BatchOptions{64, 5, 1h});
    for (auto& s : Spans(10)) processor.OnEnd(std::move(s));
    processor.ForceFlush();
    // Exact, because ForceFlush has waited for both exports. More than 2 would mean that a failed
    // batch was sent again.
    EXPECT_EQ(receiver->Requests(), 2u);
    processor.Shutdown();
  }
  std::vector<std::string> texts = errors.Texts();
  ASSERT_EQ(texts.size(), 2u);
  for (const std::string& t : texts) {
    // The error names the exporter and not the variant: "jaeger_collector" becomes "jaeger". A
    // name without an underscore stays whole, since find then gives npos.
    std::string kind = p.batcher.substr(0, p.batcher.find('_'));
    EXPECT_NE(t.find(kind + " exporter: 5 spans not sent"), std::string::npos) << t;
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

  // Copied before the receiver goes, which closes its port, so that the next export finds nobody
  // listening there.
  std::string endpoint = receiver->Endpoint();
  receiver.reset();
  auto absent = p.build(ExporterSettings{endpoint, {}, "", 2s});
  // Building has to succeed although nothing listens; the missing collector shows only when spans
  // are sent.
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
  // A limit of ten minutes cannot run out during the test, so only the end of the receiver
  // releases the export.
  auto exporter = p.build(ExporterSettings{receiver->Endpoint(), {}, "", 10min});
  ASSERT_TRUE(exporter.ok()) << exporter.error().Text();
  // Declared before the processor, so it is still there when the processor's last exports fail.
  ErrorCounter errors;
  BatchSpanProcessor processor(*exporter, BatchOptions{8, 4, 1h});
  for (auto& s : Spans(4)) processor.OnEnd(std::move(s));  // a full batch: exported now
  // Once the request has arrived, the first four spans have left the queue and all 8 places are
  // free. Without the wait the drop count would vary.
  ASSERT_TRUE(receiver->Wait(1));
  for (auto& s : Spans(200)) processor.OnEnd(std::move(s));
  EXPECT_EQ(receiver->Requests(), 1u);  // still held
  EXPECT_EQ(processor.Dropped(), 200u - 8u);
  // Has to come before Shutdown, which waits for the worker. The 8 spans still queued then fail
  // quickly, as nobody listens any more.
  receiver.reset();  // answers the held request and goes away
  processor.Shutdown();
}

TEST_P(DeliveryTest, HeadersGoAlongAndStayOutOfErrors) {
  const Protocol& p = GetParam();
  auto receiver = p.receiver();
  // Set with a capital, but looked up in lower case below, the form in which the receivers report
  // header names.
  std::map<std::string, std::string> headers = {{"Authorization", "Bearer s3cret-token"},
                                                {"x-tenant", "team a"}};
  auto exporter = p.build(ExporterSettings{receiver->Endpoint(), headers, "", 10s});
  ASSERT_TRUE(exporter.ok()) << exporter.error().Text();
  ASSERT_FALSE((*exporter)->Export(Spans(1)));
  auto got = receiver->Headers();
  // A name may occur more than once, so each value under it is compared.
  auto has = [&](const std::string& k, const std::string& v) {
    auto [b, e] = got.equal_range(k);
    for (auto it = b; it != e; ++it) {
      if (it->second == v) return true;
    }
    return false;
  };
  // The headers are OTLP settings: Zipkin does not send them.
  bool otlp = p.batcher.rfind("otlp", 0) == 0;
  EXPECT_EQ(has("authorization", "Bearer s3cret-token"), otlp);
  EXPECT_EQ(has("x-tenant", "team a"), otlp);

  if (p.batcher == "jaeger_agent") return;  // nothing to answer with a failure
  // The same exporter is used again, so the error comes from one that holds the secret.
  receiver->Set(Behaviour::kFail);
  Error err = (*exporter)->Export(Spans(1));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find("s3cret"), std::string::npos) << err.Text();
}

INSTANTIATE_TEST_SUITE_P(Protocols, ExportersTest, ::testing::ValuesIn(Protocols()),
                         [](const auto& info) { return info.param.batcher; });
INSTANTIATE_TEST_SUITE_P(Protocols, DeliveryTest, ::testing::ValuesIn(Deliveries()),
                         [](const auto& info) { return info.param.batcher; });

// ---- the Jaeger agent's datagrams ----

// Many spans go out in as many datagrams as they need, none over the limit,
// each span once; a span that cannot fit alone is dropped and reported, and
// the others of its batch still go.
TEST(JaegerAgentTest, BatchesAreSplitIntoDatagramsThatFit) {
  UdpBased receiver;
  auto exporter = NewJaegerExporter(ExporterSettings{receiver.Endpoint(), {}, "", 10s});
  ASSERT_TRUE(exporter.ok()) << exporter.error().Text();
  // A batch this large cannot fit one datagram: 300 payloads of 1000 bytes are about 300 kB,
  // against a limit of 65000 bytes.
  SpanBatch batch = Spans(300);
  for (auto& s : batch) s->attributes.emplace_back("payload", std::string(1000, 'x'));
  // 70000 bytes is over the limit for a datagram by itself, so no way of splitting the batch can
  // save this span. It sits in the middle, so spans on both sides of it have to survive.
  batch[150]->attributes.emplace_back("huge", std::string(70000, 'y'));
  std::string huge_id = Hex(batch[150]->context.span_id);
  Error err = (*exporter)->Export(batch);
  // Export reports an error although 299 spans went out. The wording sets the two apart: "dropped"
  // for the one span, "not sent" for a batch that failed.
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("jaeger exporter: 1 spans dropped"), std::string::npos) << err.Text();
  EXPECT_EQ(err.Text().find("not sent"), std::string::npos) << err.Text();

  // 299 spans of about 1 kB: at least 5 datagrams.
  std::vector<std::string> datagrams = receiver.udp().Wait(5);
  std::set<std::string> ids;
  std::set<int32_t> seqs;
  size_t spans = 0;
  // Datagrams may still be arriving: take them until every span is there.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (true) {
    // Each pass decodes all datagrams from the start, so the counts are reset or spans would be
    // counted twice.
    ids.clear();
    seqs.clear();
    spans = 0;
    datagrams = receiver.udp().Datagrams();
    for (const std::string& d : datagrams) {
      EXPECT_LE(d.size(), 65000u);
      AgentDatagram got = FromJaegerCompact(d);
      seqs.insert(got.seq);
      for (const DecodedSpan& s : got.spans) {
        ids.insert(s.span_id);
        ++spans;
      }
    }
    if (spans >= 299 || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(spans, 299u);
  // The total and the number of distinct ids are both 299, so no span was sent twice and none is
  // missing.
  EXPECT_EQ(ids.size(), 299u);
  EXPECT_EQ(ids.count(huge_id), 0u);
  // As many numbers as datagrams: no two share a sequence number.
  EXPECT_EQ(seqs.size(), datagrams.size());
  EXPECT_GE(datagrams.size(), 5u);
}

// Nothing listens: the kernel says so on a later send, and that export
// fails with an error; none of it crashes or blocks.
TEST(JaegerAgentTest, AbsentAgentIsAnError) {
  std::string endpoint;
  {
    UdpBased receiver;
    // The receiver is destroyed at the closing brace and its port closed, but the address is kept.
    endpoint = receiver.Endpoint();
  }
  auto exporter = NewJaegerExporter(ExporterSettings{endpoint, {}, "", 2s});
  ASSERT_TRUE(exporter.ok()) << exporter.error().Text();
  Error err;
  // UDP sends do not wait for the other side, so the first may well succeed. The pause gives the
  // kernel time to note the refusal; twenty tries bound the loop to about a second of sleep.
  for (int i = 0; i < 20 && !err; ++i) {
    err = (*exporter)->Export(Spans(3));
    if (!err) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("jaeger exporter: 3 spans not sent"), std::string::npos) << err.Text();
}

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
  // Many of the cases carry the word "secret" in a header or in the URL, which gives the last
  // check below something to find. The NUL case passes its length of 7, since a plain literal
  // would end at the NUL.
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
    // Refused while building, before any connection is tried, so the host names need not exist.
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
  // The scheme, path and query are taken off and host:port is left. IPv6 addresses keep their
  // brackets, without which the port could not be told from the address.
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
    // The path in the endpoint must not reach the request: the target is the path setting, given a
    // leading slash if it lacks one, or /v1/traces if it is empty.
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
