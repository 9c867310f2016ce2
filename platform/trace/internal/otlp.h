// The OTLP request both OTLP exporters send, and how they read the answer.
#pragma once

#include <string_view>

#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "platform/core/error.h"
#include "platform/trace/export.h"

namespace platform::trace {

namespace collector = opentelemetry::proto::collector::trace::v1;

// The spans grouped by resource, one scope each, every field we hold set.
collector::ExportTraceServiceRequest OtlpRequest(const SpanBatch& spans);

// An error when the collector says it rejected spans.
Error OtlpPartialSuccess(std::string_view kind, const collector::ExportTraceServiceResponse& r);

// "<kind> exporter: <n> spans not sent: ".
std::string NotSent(std::string_view kind, size_t n);

}  // namespace platform::trace
