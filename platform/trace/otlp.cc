// OTLP: the spans as an ExportTraceServiceRequest.
#include "platform/trace/internal/otlp.h"

#include <chrono>

namespace platform::trace {

namespace {

namespace otlp = opentelemetry::proto::trace::v1;
namespace common = opentelemetry::proto::common::v1;

// The time must not lie before the clock's epoch: a negative count would wrap to a huge unsigned
// one.
uint64_t Nanos(Clock::time_point t) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// Appends to out in order, without merging repeated keys. Resources, spans and events all go
// through here, so a new value type needs its branch in this one place; without it, std::get<bool>
// would throw.
void SetAttributes(const Attributes& attrs,
                   google::protobuf::RepeatedPtrField<common::KeyValue>* out) {
  for (const Attribute& a : attrs) {
    common::KeyValue* kv = out->Add();
    kv->set_key(a.key);
    common::AnyValue* v = kv->mutable_value();
    if (const auto* s = std::get_if<std::string>(&a.value)) {
      v->set_string_value(*s);
    } else if (const auto* n = std::get_if<int64_t>(&a.value)) {
      v->set_int_value(*n);
    } else if (const auto* d = std::get_if<double>(&a.value)) {
      v->set_double_value(*d);
    } else {
      v->set_bool_value(std::get<bool>(a.value));
    }
  }
}

// There is no default case, so a compiler that checks switches can point out a kind added later.
// Until it has a case, such a kind is sent as internal.
otlp::Span::SpanKind Kind(SpanKind k) {
  switch (k) {
    case SpanKind::kServer:
      return otlp::Span::SPAN_KIND_SERVER;
    case SpanKind::kClient:
      return otlp::Span::SPAN_KIND_CLIENT;
    case SpanKind::kInternal:
      break;
  }
  return otlp::Span::SPAN_KIND_INTERNAL;
}

void SetSpan(const SpanData& s, otlp::Span* out) {
  // IDs travel as raw bytes, not as hex text.
  out->set_trace_id(s.context.trace_id.data(), s.context.trace_id.size());
  out->set_span_id(s.context.span_id.data(), s.context.span_id.size());
  out->set_trace_state(s.context.state.ToString());
  // A root span leaves the field empty, which is how OTLP marks a span without a parent; eight
  // zero bytes would be a value of their own.
  if (s.parent_span_id != SpanId{}) {
    out->set_parent_span_id(s.parent_span_id.data(), s.parent_span_id.size());
  }
  out->set_flags(s.context.flags);
  out->set_name(s.name);
  out->set_kind(Kind(s.kind));
  out->set_start_time_unix_nano(Nanos(s.start));
  out->set_end_time_unix_nano(Nanos(s.end));
  SetAttributes(s.attributes, out->mutable_attributes());
  out->set_dropped_attributes_count(s.dropped_attributes);
  for (const Event& e : s.events) {
    otlp::Span::Event* event = out->add_events();
    event->set_time_unix_nano(Nanos(e.time));
    event->set_name(e.name);
    SetAttributes(e.attributes, event->mutable_attributes());
  }
  out->set_dropped_events_count(s.dropped_events);
  // An unset status is left out, and the receiver reads the missing message as unset. Inside this
  // block, whatever is not kOk is sent as an error.
  if (s.status != StatusCode::kUnset) {
    otlp::Status* status = out->mutable_status();
    status->set_code(s.status == StatusCode::kOk ? otlp::Status::STATUS_CODE_OK
                                                 : otlp::Status::STATUS_CODE_ERROR);
    status->set_message(s.status_description);
  }
}

}  // namespace

// One ResourceSpans per distinct resource, in the order the resources first
// appear (a process has one, shared by its spans: the pointers compare equal).
collector::ExportTraceServiceRequest OtlpRequest(const SpanBatch& spans) {
  collector::ExportTraceServiceRequest request;
  // The pointers lead into the request. They stay valid while more groups are added, because a
  // repeated message field keeps each element in its own allocation.
  std::vector<std::pair<const Resource*, otlp::ScopeSpans*>> groups;
  for (const auto& s : spans) {
    const Resource* resource = s->resource.get();
    otlp::ScopeSpans* scope = nullptr;
    for (const auto& [r, ss] : groups) {
      // No break is needed for correctness: the groups are distinct, so at most one matches. Two
      // null resources count as the same.
      if (r == resource || (r != nullptr && resource != nullptr && *r == *resource)) scope = ss;
    }
    if (scope == nullptr) {
      otlp::ResourceSpans* rs = request.add_resource_spans();
      // Spans without a resource still get their ResourceSpans, with its resource field unset.
      if (resource != nullptr) {
        SetAttributes(resource->attributes, rs->mutable_resource()->mutable_attributes());
      }
      scope = rs->add_scope_spans();
      groups.emplace_back(resource, scope);
    }
    SetSpan(*s, scope->add_spans());
  }
  return request;
}

// A collector may take part of a batch; what it refused is a failure too.
Error OtlpPartialSuccess(std::string_view kind, const collector::ExportTraceServiceResponse& r) {
  // A partial success with 0 rejected spans counts as success, and a message that comes with it is
  // dropped. With 3 rejected, the error reads "<kind> exporter: the collector rejected 3 spans: "
  // and the collector's message.
  if (!r.has_partial_success() || r.partial_success().rejected_spans() == 0) return Error();
  return Error::New(std::string(kind) + " exporter: the collector rejected " +
                    std::to_string(r.partial_success().rejected_spans()) +
                    " spans: " + r.partial_success().error_message());
}

// The caller appends the reason: kind "otlphttp" and n = 12 give "otlphttp exporter: 12 spans not
// sent: ".
std::string NotSent(std::string_view kind, size_t n) {
  return std::string(kind) + " exporter: " + std::to_string(n) + " spans not sent: ";
}

}  // namespace platform::trace
