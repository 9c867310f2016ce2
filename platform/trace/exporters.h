// The exporters that send spans over the network: Zipkin v2 JSON and OTLP
// protobuf over HTTP, OTLP over gRPC, and the Jaeger protocols.
//
// Each is built from its settings once; what is wrong with them (an endpoint
// that is not a URL, a header that cannot be sent) is an error then, so the
// agent can refuse to start tracing instead of failing at every export.
// Export blocks the processor's thread for at most `timeout` per batch and
// returns one error per failed batch; nothing is retried or kept, so a
// collector that is down costs nothing beyond the processor's bounded queue.
// Error texts never carry header values: they may be credentials.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.h"
#include "platform/trace/export.h"

namespace platform::trace {

struct ExporterSettings {
  std::string endpoint;
  std::map<std::string, std::string> headers;  // OTLP only
  std::string http_path;                       // OTLP over HTTP only; "/v1/traces" when empty
  std::chrono::milliseconds timeout{10'000};   // one export, start to answer
};

// Zipkin v2 JSON, an array of spans, POSTed to the endpoint URL.
Result<std::shared_ptr<SpanExporter>> NewZipkinExporter(const ExporterSettings& settings);

// OTLP protobuf POSTed to the endpoint's host with `http_path`.
Result<std::shared_ptr<SpanExporter>> NewOtlpHttpExporter(const ExporterSettings& settings);

// OTLP over gRPC without transport security to "host:port", or to the host
// and port of a URL.
Result<std::shared_ptr<SpanExporter>> NewOtlpGrpcExporter(const ExporterSettings& settings);

// Jaeger Thrift. A "udp" URL is an agent: emitBatch in the compact protocol,
// in datagrams of at most 65000 bytes (a span that does not fit alone is
// dropped and reported). Any other URL is a collector: the binary protocol's
// Batch POSTed as "application/x-thrift".
Result<std::shared_ptr<SpanExporter>> NewJaegerExporter(const ExporterSettings& settings);

// Headers as configured, checked: what the HTTP client would send
// (http::ValidHeader). The error names the header, never its value. With
// `grpc`, names are lower-cased and held to what gRPC metadata takes (digits,
// lower-case letters, "-", "_", "."; no "grpc-" prefix), values to printable
// ASCII.
Result<std::vector<std::pair<std::string, std::string>>> CheckHeaders(
    const std::map<std::string, std::string>& headers, bool grpc);

// The gRPC target of an OTLP endpoint: "host:port" as given, or the host and
// port of a URL ("http://h:4317/..."), as http::ParseAbsoluteUrl reads them;
// IPv6 hosts in brackets. A port is required.
Result<std::string> OtlpGrpcTarget(std::string_view endpoint);

}  // namespace platform::trace
