// Micro benchmarks of the tracer's hot path: spans that are not sampled, the
// traceparent parser and writer, and extraction from header fields.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/trace/propagation.h"
#include "platform/trace/trace.h"

namespace platform::trace {
namespace {

constexpr const char* kHeader = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

// A provider whose sampler takes no new trace and which has no exporter: the
// span gets fresh identifiers and records nothing.
void BM_UnsampledSpanStartEnd(benchmark::State& state) {
  TracerProvider provider(ProviderOptions{0.0, nullptr, nullptr});
  Context parent;
  for (auto _ : state) {
    Span span = provider.Start(parent, "/get-actions", SpanKind::kServer);
    benchmark::DoNotOptimize(span.span_context());
    span.End();
  }
}
BENCHMARK(BM_UnsampledSpanStartEnd);

// The same under a remote parent that is not sampled: the parent's context
// is looked up in the request context first.
void BM_UnsampledChildSpanStartEnd(benchmark::State& state) {
  TracerProvider provider(ProviderOptions{1.0, nullptr, nullptr});
  auto sc = ParseTraceparent("00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00");
  Context parent = ContextWithSpanContext(Context::Background(), *sc);
  for (auto _ : state) {
    Span span = provider.Start(parent, "/get-actions", SpanKind::kServer);
    benchmark::DoNotOptimize(span.span_context());
    span.End();
  }
}
BENCHMARK(BM_UnsampledChildSpanStartEnd);

// For comparison: a sampled span handed to a processor that drops it.
class Discard final : public SpanProcessor {
 public:
  void OnEnd(std::unique_ptr<SpanData>) override {}
  Error ForceFlush() override { return Error(); }
  Error Shutdown() override { return Error(); }
};

void BM_SampledSpanStartEnd(benchmark::State& state) {
  TracerProvider provider(ProviderOptions{1.0, nullptr, std::make_shared<Discard>()});
  Context parent;
  for (auto _ : state) {
    Span span = provider.Start(parent, "/get-actions", SpanKind::kServer);
    span.SetAttribute({"http.status_code", 200});
    span.End();
  }
}
BENCHMARK(BM_SampledSpanStartEnd);

void BM_TraceparentParse(benchmark::State& state) {
  std::string header = kHeader;
  for (auto _ : state) benchmark::DoNotOptimize(ParseTraceparent(header));
}
BENCHMARK(BM_TraceparentParse);

void BM_TraceparentFormat(benchmark::State& state) {
  SpanContext sc = *ParseTraceparent(kHeader);
  for (auto _ : state) benchmark::DoNotOptimize(FormatTraceparent(sc));
}
BENCHMARK(BM_TraceparentFormat);

// Extraction of traceparent and an absent tracestate and baggage from
// gRPC-style metadata, into a new request context.
void BM_Extract(benchmark::State& state) {
  MetadataCarrier::Pairs md = {{"app", "a"}, {"traceparent", kHeader}};
  MetadataCarrier carrier(md);
  for (auto _ : state) benchmark::DoNotOptimize(Extract(Context::Background(), carrier));
}
BENCHMARK(BM_Extract);

}  // namespace
}  // namespace platform::trace

BENCHMARK_MAIN();
