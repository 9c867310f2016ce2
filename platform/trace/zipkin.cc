// Zipkin v2 JSON over HTTP.
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>

#include "platform/http/client.h"
#include "platform/json/writer.h"
#include "platform/trace/exporters.h"

namespace platform::trace {

namespace {

// Counts whole microseconds from the clock's epoch and drops any fraction, so 1,999 ns becomes 1.
int64_t Micros(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Zipkin tags are strings only.
std::string TagText(const AttributeValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* n = std::get_if<int64_t>(&v)) return std::to_string(*n);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  // The double must be the last alternative left here: std::get throws std::bad_variant_access for
  // any type that has no branch above.
  double d = std::get<double>(v);
  // NaN and the infinities are spelled out first, because to_chars would write them as "nan" and
  // "inf".
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  // The shortest form that reads back to the same double takes at most 24 characters, so 32 are
  // enough. to_chars adds no terminating zero, hence the string is built up to r.ptr.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// Appends one span object to the caller's writer, which must be at a place where a value may
// stand, such as inside ZipkinJson's array.
void WriteSpan(json::Writer& w, const SpanData& s) {
  w.BeginObject();
  w.Key("traceId");
  w.String(Hex(s.context.trace_id));
  w.Key("id");
  w.String(Hex(s.context.span_id));
  if (s.parent_span_id != SpanId{}) {
    w.Key("parentId");
    w.String(Hex(s.parent_span_id));
  }
  w.Key("name");
  w.String(s.name);
  // Zipkin has no kind for internal spans: it is left out.
  if (s.kind == SpanKind::kServer || s.kind == SpanKind::kClient) {
    w.Key("kind");
    w.String(s.kind == SpanKind::kServer ? "SERVER" : "CLIENT");
  }
  w.Key("timestamp");
  w.Int(Micros(s.start));
  w.Key("duration");
  // Both ends are cut to microseconds before the subtraction: 1.9 to 2.1 µs gives 2 - 1 = 1. An
  // end before the start gives 0, not a negative duration.
  w.Int(std::max<int64_t>(Micros(s.end) - Micros(s.start), 0));

  // Tags: the resource's attributes (but service.name, which is the
  // endpoint's), then the span's over them, then the status; sorted by key.
  std::map<std::string, std::string> tags;
  std::string service;
  if (s.resource) {
    for (const Attribute& a : s.resource->attributes) {
      if (a.key == "service.name") {
        // Only the resource's service.name names the endpoint; the same key among the span's own
        // attributes becomes an ordinary tag.
        service = TagText(a.value);
      } else {
        tags[a.key] = TagText(a.value);
      }
    }
  }
  // Assignment through operator[] lets a later value replace an earlier one, so a span attribute
  // wins over a resource attribute of the same key.
  for (const Attribute& a : s.attributes) tags[a.key] = TagText(a.value);
  if (s.status == StatusCode::kError) {
    tags["otel.status_code"] = "ERROR";
    // The tag is written even when the description is empty, since Zipkin takes the presence of
    // "error" as the sign of a failed span.
    tags["error"] = s.status_description;
  } else if (s.status == StatusCode::kOk) {
    tags["otel.status_code"] = "OK";
  }
  if (!service.empty()) {
    w.Key("localEndpoint");
    w.BeginObject();
    w.Key("serviceName");
    w.String(service);
    w.EndObject();
  }
  if (!tags.empty()) {
    w.Key("tags");
    w.BeginObject();
    for (const auto& [k, v] : tags) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
  }
  if (!s.events.empty()) {
    // An annotation is a time and a text: the event's name, then its
    // attributes as a JSON object when it has any.
    w.Key("annotations");
    w.BeginArray();
    for (const Event& e : s.events) {
      std::string value = e.name;
      if (!e.attributes.empty()) {
        std::string attrs;
        // A second writer with its own buffer builds the attributes as text, because an
        // annotation's value is a string and not a nested object.
        json::Writer aw(attrs);
        aw.BeginObject();
        for (const Attribute& a : e.attributes) {
          aw.Key(a.key);
          aw.String(TagText(a.value));
        }
        aw.EndObject();
        value += ": " + attrs;
      }
      w.BeginObject();
      w.Key("timestamp");
      w.Int(Micros(e.time));
      w.Key("value");
      w.String(value);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

// Gives one JSON array for the batch; every element is dereferenced, so none may be null.
std::string ZipkinJson(const SpanBatch& spans) {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  for (const auto& s : spans) WriteSpan(w, *s);
  w.EndArray();
  return out;
}

// Each Export is one blocking POST and nothing is held between calls, so Shutdown has nothing to
// flush.
class ZipkinExporter final : public SpanExporter {
 public:
  ZipkinExporter(std::string url, std::chrono::milliseconds timeout)
      : url_(std::move(url)), timeout_(timeout) {}

  Error Export(const SpanBatch& spans) override {
    if (spans.empty()) return Error();
    http::PostRequest request;
    request.url = url_;
    request.content_type = "application/json";
    request.body = ZipkinJson(spans);
    request.timeout = timeout_;
    // 64 << 10 is 65,536 bytes.
    request.max_answer_bytes = 64 << 10;
    auto answer = http::Post(request);
    std::string what = "zipkin exporter: " + std::to_string(spans.size()) + " spans not sent: ";
    if (!answer.ok()) return Error::Wrap(answer.error(), what + answer.error().Text());
    // Anything outside 200 to 299 is a failure: 202 passes, 302 does not.
    if (answer->status < 200 || answer->status > 299) {
      return Error::New(what + "the collector answered " + std::to_string(answer->status) + " " +
                        answer->reason);
    }
    return Error();
  }
  Error Shutdown() override { return Error(); }

 private:
  std::string url_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

// Checks the endpoint once, at construction, so a bad setting fails here and not at the first
// Export. The parsed form serves only for the checks: the exporter gets the endpoint text as
// configured, with no path added, and https is refused.
Result<std::shared_ptr<SpanExporter>> NewZipkinExporter(const ExporterSettings& settings) {
  auto url = http::ParseAbsoluteUrl(settings.endpoint);
  if (!url.ok()) {
    return Error::Wrap(url.error(),
                       "zipkin exporter: the endpoint is not a URL: " + url.error().Text());
  }
  if (url->scheme != "http") {
    return Error::New("zipkin exporter: the endpoint is not an http URL");
  }
  return std::shared_ptr<SpanExporter>(
      std::make_shared<ZipkinExporter>(settings.endpoint, settings.timeout));
}

}  // namespace platform::trace
