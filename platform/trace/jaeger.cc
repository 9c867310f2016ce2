// Jaeger: Thrift batches, to an agent over UDP (compact protocol, emitBatch)
// or to a collector over HTTP (binary protocol).
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>

#include "platform/core/file.h"
#include "platform/http/client.h"
#include "platform/trace/exporters.h"
#include "platform/trace/internal/thrift.h"

namespace platform::trace {

namespace {

using thrift::Type;

// Rounds toward zero to whole microseconds. Durations are taken as the difference of two rounded
// times, so a span from 1.9 to 3.1 microseconds is written as start 1, duration 2.
int64_t Micros(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Reads eight bytes, most significant first: 00 00 00 00 00 00 01 02 gives 258. The bits are kept
// as they are, so an ID whose first byte is 0x80 or more becomes a negative i64; Thrift has no
// unsigned type. The caller must have eight bytes at p.
int64_t BigEndian64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return static_cast<int64_t>(v);
}

// Tag field ids and value types, as jaeger.thrift numbers them.
enum TagType : int32_t { kString = 0, kDouble = 1, kBool = 2, kLong = 3 };

// A tag is its key, a type number in field 2 and one value field whose id depends on that type.
// For example, "error" = true becomes field 1 "error", field 2 = 2, field 5 = true. The type
// number and the value field must change together, since a reader picks the field by the number.
void WriteTag(thrift::Writer& w, std::string_view key, const AttributeValue& v) {
  w.BeginStruct();
  w.FieldString(1, key);
  if (const auto* s = std::get_if<std::string>(&v)) {
    // This is TagType's kString, 0, and not Type::kString, which names a wire type.
    w.FieldI32(2, kString);
    w.FieldString(3, *s);
  } else if (const auto* d = std::get_if<double>(&v)) {
    w.FieldI32(2, kDouble);
    w.FieldDouble(4, *d);
  } else if (const auto* b = std::get_if<bool>(&v)) {
    w.FieldI32(2, kBool);
    w.FieldBool(5, *b);
  } else {
    w.FieldI32(2, kLong);
    // Whatever is left must be an int64_t. An alternative added to AttributeValue without a branch
    // above would make std::get throw here.
    w.FieldI64(6, std::get<int64_t>(v));
  }
  w.EndStruct();
}

// The span's tags: its attributes, then its kind and status as Jaeger's
// conventions name them.
void WriteTags(thrift::Writer& w, const SpanData& s) {
  // Collected before anything is written, because the list header carries the number of elements.
  // A server span with 3 attributes and an error with a description has 4 extras, so the header
  // says 7. Internal spans get no kind tag, and an unset status gets no status tag. An attribute
  // that already uses one of these keys is kept beside the extra one.
  Attributes extra;
  if (s.kind == SpanKind::kServer) extra.emplace_back("span.kind", "server");
  if (s.kind == SpanKind::kClient) extra.emplace_back("span.kind", "client");
  if (s.status == StatusCode::kError) {
    extra.emplace_back("otel.status_code", "ERROR");
    extra.emplace_back("error", true);
    if (!s.status_description.empty()) {
      extra.emplace_back("otel.status_description", s.status_description);
    }
  } else if (s.status == StatusCode::kOk) {
    extra.emplace_back("otel.status_code", "OK");
  }
  w.FieldList(10, Type::kStruct, s.attributes.size() + extra.size());
  for (const Attribute& a : s.attributes) WriteTag(w, a.key, a.value);
  for (const Attribute& a : extra) WriteTag(w, a.key, a.value);
}

void WriteSpan(thrift::Writer& w, const SpanData& s) {
  w.BeginStruct();
  // Jaeger splits the 16-byte trace ID in two: field 1 is the low half, bytes 8 to 15, and field 2
  // the high half, bytes 0 to 7. Swapping them would give the trace another ID.
  w.FieldI64(1, BigEndian64(s.context.trace_id.data() + 8));
  w.FieldI64(2, BigEndian64(s.context.trace_id.data()));
  w.FieldI64(3, BigEndian64(s.context.span_id.data()));
  w.FieldI64(4, BigEndian64(s.parent_span_id.data()));  // 0 for a root
  w.FieldString(5, s.name);
  w.FieldI32(7, s.context.flags);
  w.FieldI64(8, Micros(s.start));
  // Clamped at 0, since an end before the start, as when the clock is set back, would otherwise
  // give a negative duration.
  w.FieldI64(9, std::max<int64_t>(Micros(s.end) - Micros(s.start), 0));
  WriteTags(w, s);
  if (!s.events.empty()) {
    // A log is a time and fields: the event's name under "event", then its
    // attributes.
    w.FieldList(11, Type::kStruct, s.events.size());
    for (const Event& e : s.events) {
      w.BeginStruct();
      w.FieldI64(1, Micros(e.time));
      // One more than the attributes, for the "event" field written first. The count must match
      // the elements that follow, or the reader loses its place in the rest of the message.
      w.FieldList(2, Type::kStruct, e.attributes.size() + 1);
      WriteTag(w, "event", e.name);
      for (const Attribute& a : e.attributes) WriteTag(w, a.key, a.value);
      w.EndStruct();
    }
  }
  w.EndStruct();
}

// The Process struct: service.name and the resource's other attributes.
void WriteProcess(thrift::Writer& w, const Resource* resource) {
  // Stays empty when there is no resource or no string "service.name", and is written all the
  // same. A "service.name" of another type is kept as an ordinary tag; if several strings carry
  // the key, the last one wins.
  std::string service;
  Attributes tags;
  if (resource != nullptr) {
    for (const Attribute& a : resource->attributes) {
      if (a.key == "service.name" && std::holds_alternative<std::string>(a.value)) {
        service = std::get<std::string>(a.value);
      } else {
        tags.push_back(a);
      }
    }
  }
  w.BeginStruct();
  w.FieldString(1, service);
  w.FieldList(2, Type::kStruct, tags.size());
  for (const Attribute& a : tags) WriteTag(w, a.key, a.value);
  w.EndStruct();
}

// Spans of a batch by distinct resource, in order of first appearance: a
// Jaeger batch has one process.
std::vector<std::pair<const Resource*, std::vector<const SpanData*>>> ByResource(
    const SpanBatch& spans) {
  // The groups borrow raw pointers from the batch, so they must not outlive it.
  std::vector<std::pair<const Resource*, std::vector<const SpanData*>>> groups;
  for (const auto& s : spans) {
    const Resource* r = s->resource.get();
    auto it = std::find_if(groups.begin(), groups.end(), [r](const auto& g) {
      // The pointer test settles the usual case of a shared resource without comparing attributes.
      // Equal contents behind different pointers also share a group, while a null resource matches
      // just another null.
      return g.first == r || (g.first != nullptr && r != nullptr && *g.first == *r);
    });
    if (it == groups.end()) {
      groups.emplace_back(r, std::vector<const SpanData*>{});
      // emplace_back may have moved the groups, so the old iterator cannot be used.
      it = groups.end() - 1;
    }
    it->second.push_back(s.get());
  }
  return groups;
}

std::string NotSent(size_t n) {
  return "jaeger exporter: " + std::to_string(n) + " spans not sent: ";
}

// Sends one POST per resource group and stops at the first that fails. An empty batch has no
// groups and posts nothing. Its fields are not changed after construction, so Export takes no
// lock.
class JaegerCollectorExporter final : public SpanExporter {
 public:
  JaegerCollectorExporter(std::string url, std::chrono::milliseconds timeout)
      : url_(std::move(url)), timeout_(timeout) {}

  Error Export(const SpanBatch& spans) override {
    for (const auto& [resource, group] : ByResource(spans)) {
      thrift::Writer w(thrift::Protocol::kBinary);
      // The body is the bare Batch struct, with no message header before it; field 1 is the
      // Process and field 2 the spans.
      w.BeginStruct();  // Batch
      w.Field(1, Type::kStruct);
      WriteProcess(w, resource);
      w.FieldList(2, Type::kStruct, group.size());
      for (const SpanData* s : group) WriteSpan(w, *s);
      w.EndStruct();

      http::PostRequest request;
      request.url = url_;
      request.content_type = "application/x-thrift";
      // Takes the bytes out of the writer, which is not used again.
      request.body = std::move(w.bytes());
      request.timeout = timeout_;
      request.max_answer_bytes = 64 << 10;
      auto answer = http::Post(request);
      if (!answer.ok()) {
        return Error::Wrap(answer.error(), NotSent(spans.size()) + answer.error().Text());
      }
      // Anything outside 200 to 299 is a failure, a 3xx that gets this far included. The answer's
      // body is not looked at.
      if (answer->status < 200 || answer->status > 299) {
        return Error::New(NotSent(spans.size()) + "the collector answered " +
                          std::to_string(answer->status) + " " + answer->reason);
      }
    }
    return Error();
  }
  Error Shutdown() override { return Error(); }

 private:
  std::string url_;
  std::chrono::milliseconds timeout_;
};

// Keeps one connected UDP socket, opened by the first Export that has spans, so building the
// exporter resolves nothing. UDP has no answer: success means the kernel took the datagrams, not
// that the agent read them. An Export after Shutdown would open the socket again.
class JaegerAgentExporter final : public SpanExporter {
 public:
  // Below 65507, the largest UDP payload over IPv4 (65535 less 20 bytes of IP and 8 of UDP
  // header).
  static constexpr size_t kMaxDatagram = 65000;

  JaegerAgentExporter(std::string host, std::string port, std::chrono::milliseconds timeout)
      : host_(std::move(host)), port_(std::move(port)), timeout_(timeout) {}
  ~JaegerAgentExporter() override { Close(); }

  Error Export(const SpanBatch& spans) override {
    if (spans.empty()) return Error();
    // Held through the whole export, so Shutdown cannot close the socket between two datagrams.
    std::lock_guard<std::mutex> lock(mu_);
    if (Error err = Connect()) return Error::Wrap(err, NotSent(spans.size()) + err.Text());
    size_t unsent = 0;
    size_t too_big = 0;
    Error failure;
    for (const auto& [resource, group] : ByResource(spans)) {
      // The message up to the spans' list: emitBatch's arguments, the Batch
      // and its Process.
      auto head = [&, resource = resource](int32_t seq) {
        thrift::Writer w(thrift::Protocol::kCompact);
        w.OnewayMessage("emitBatch", seq);
        w.BeginStruct();
        w.Field(1, Type::kStruct);
        w.BeginStruct();
        w.Field(1, Type::kStruct);
        WriteProcess(w, resource);
        // Writes just the field's header. The list's own header needs the number of spans, which
        // is known once a datagram has been filled, so the caller adds it with ListHeader. Both
        // structs are still open when the writer is returned.
        w.Field(2, Type::kList);
        return w;
      };
      // With the longest sequence number, a list header of at most 6 bytes
      // and the two stops that close the Batch and the arguments.
      const size_t fixed = head(INT32_MAX).bytes().size() + 6 + 2;

      // Each span is encoded once, ahead of the packing, so that its exact size is known and its
      // bytes can be copied into whichever datagram takes it.
      std::vector<std::string> encoded;
      encoded.reserve(group.size());
      for (const SpanData* s : group) {
        thrift::Writer w(thrift::Protocol::kCompact);  // a list element's field ids start afresh
        WriteSpan(w, *s);
        encoded.push_back(std::move(w.bytes()));
      }
      size_t next = 0;
      while (next < encoded.size()) {
        std::vector<size_t> picked;
        size_t total = fixed;
        // Fills a datagram in order until the next span would pass the limit. With fixed = 200 and
        // spans of 40000, 30000 and 20000 bytes, the first stops at 40200, as 70200 is too much,
        // and the second carries the other two in 50200. A span too big by itself is counted and
        // stepped over, so it cannot stall the loop.
        for (; next < encoded.size(); ++next) {
          if (fixed + encoded[next].size() > kMaxDatagram) {
            ++too_big;  // does not fit even alone
            continue;
          }
          if (total + encoded[next].size() > kMaxDatagram) break;
          total += encoded[next].size();
          picked.push_back(next);
        }
        // Happens when all the spans that were left are too big: one that fits alone is always
        // picked into an empty datagram. next is then at the end and the loop finishes.
        if (picked.empty()) continue;
        // Goes from INT32_MAX back to 1, as adding one would overflow a signed integer.
        seq_ = seq_ == INT32_MAX ? 1 : seq_ + 1;
        thrift::Writer w = head(seq_);
        w.ListHeader(Type::kStruct, picked.size());
        for (size_t i : picked) w.Raw(encoded[i]);
        // Closes the Batch, then the next line closes the arguments, matching the two BeginStruct
        // calls in head.
        w.EndStruct();
        w.EndStruct();
        if (Error err = Send(w.bytes())) {
          // A failed send does not end the export: later datagrams are still tried. The counts add
          // up, while the error kept is the last one.
          unsent += picked.size();
          failure = err;
        }
      }
    }
    // Export returns a single error, so send failures and oversized spans share one text, joined
    // by "; " when both occur.
    std::string text;
    if (unsent > 0) text = NotSent(unsent) + failure.Text();
    if (too_big > 0) {
      if (!text.empty()) text += "; ";
      text += "jaeger exporter: " + std::to_string(too_big) +
              " spans dropped: each alone is over " + std::to_string(kMaxDatagram) + " bytes";
    }
    if (failure) Close();  // resolved and connected again next time
    return text.empty() ? Error() : Error::New(text);
  }

  Error Shutdown() override {
    std::lock_guard<std::mutex> lock(mu_);
    Close();
    return Error();
  }

 private:
  // Call with mu_ held. Does nothing while a socket is open; otherwise it resolves the host anew,
  // so a changed address is picked up after a failed send.
  Error Connect() {
    if (fd_ >= 0) return Error();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host_.c_str(), port_.c_str(), &hints, &found);
    if (rc != 0) return Error::New("resolve " + host_ + ": " + ::gai_strerror(rc));
    std::string reason = "no address";
    // Tries the addresses in the resolver's order and keeps the first that connects; if none does,
    // the error gives the last reason. Connecting a UDP socket sends nothing: it fixes the peer
    // for send and fails at once when there is no route.
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        reason = OsErrorText(errno);
        continue;
      }
      if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
        // Read before close, which may overwrite errno.
        reason = OsErrorText(errno);
        ::close(fd);
        continue;
      }
      // Whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us. The limit
      // applies to each send.
      timeval limit{static_cast<time_t>(timeout_.count() / 1000),
                    static_cast<suseconds_t>(timeout_.count() % 1000 * 1000)};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      fd_ = fd;
      break;
    }
    ::freeaddrinfo(found);
    if (fd_ < 0) return Error::New("connect " + host_ + ":" + port_ + ": " + reason);
    return Error();
  }

  Error Send(const std::string& datagram) {
    while (true) {
      // A datagram is sent whole or not at all, so there is no partial count to handle. An
      // interrupted call is repeated; other errors, a send timeout included, go to the caller.
      ssize_t n = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
      if (n >= 0) return Error();
      if (errno != EINTR) return Error::New("send: " + OsErrorText(errno));
    }
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the socket as gone, so a second Close does nothing and Connect opens a new one.
    fd_ = -1;
  }

  std::mutex mu_;
  std::string host_;
  std::string port_;
  std::chrono::milliseconds timeout_;
  int fd_ = -1;
  int32_t seq_ = 0;
};

}  // namespace

// The scheme picks the protocol, and schemes other than "udp" and "http" are refused, "https"
// among them. Headers and http_path are not read here.
Result<std::shared_ptr<SpanExporter>> NewJaegerExporter(const ExporterSettings& settings) {
  auto url = http::ParseAbsoluteUrl(settings.endpoint);
  if (!url.ok()) {
    return Error::Wrap(url.error(),
                       "jaeger exporter: the endpoint is not a URL: " + url.error().Text());
  }
  if (url->scheme == "udp") {
    if (url->port.empty()) return Error::New("jaeger exporter: the udp endpoint has no port");
    return std::shared_ptr<SpanExporter>(
        std::make_shared<JaegerAgentExporter>(url->host, url->port, settings.timeout));
  }
  if (url->scheme != "http") {
    return Error::New("jaeger exporter: the endpoint is neither an http nor a udp URL");
  }
  // The collector gets the endpoint as configured, path included; the parsed URL served for the
  // checks.
  return std::shared_ptr<SpanExporter>(
      std::make_shared<JaegerCollectorExporter>(settings.endpoint, settings.timeout));
}

}  // namespace platform::trace
