// Micro benchmarks of the metrics hot path: one observation on a series that
// already exists, with collection on, looked up by its label values.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/metrics/metrics.h"
#include "platform/metrics/service.h"

namespace platform::metrics {
namespace {

// The request pipeline's counter: three labels, found by value each time.
void BM_CounterIncExistingSeries(benchmark::State& state) {
  EnableCollection();
  CounterVec& c = Service().http_server_code;
  c.Inc({"/get-actions", "200", "GET"});
  for (auto _ : state) c.Inc({"/get-actions", "200", "GET"});
}
BENCHMARK(BM_CounterIncExistingSeries)->Threads(1)->Threads(2);

// The request pipeline's histogram: two labels, eight buckets.
void BM_HistogramObserveExistingSeries(benchmark::State& state) {
  EnableCollection();
  HistogramVec& h = Service().http_server_duration;
  h.Observe({"/get-actions", "GET"}, 1);
  double v = 0;
  for (auto _ : state) {
    h.Observe({"/get-actions", "GET"}, v);
    v = v < 1200 ? v + 37 : 0;
  }
}
BENCHMARK(BM_HistogramObserveExistingSeries)->Threads(1)->Threads(2);

// A series handle kept by the caller: the update alone.
void BM_HistogramObserveHeldSeries(benchmark::State& state) {
  EnableCollection();
  HistogramVec::Series* s = Service().rpc_client_duration.With({"/action.Action/Ping"});
  double v = 0;
  for (auto _ : state) {
    s->Observe(v);
    v = v < 1200 ? v + 37 : 0;
  }
}
BENCHMARK(BM_HistogramObserveHeldSeries);

// Collection off: the observation returns at once.
void BM_HistogramObserveCollectionOff(benchmark::State& state) {
  DisableCollectionForTest();
  HistogramVec& h = Service().sql_client_duration;
  for (auto _ : state) h.Observe({"queryRows"}, 3);
  EnableCollection();
}
BENCHMARK(BM_HistogramObserveCollectionOff);

// The exposition of the six families with a few series each.
void BM_Expose(benchmark::State& state) {
  EnableCollection();
  const ServiceMetrics& m = Service();
  for (int i = 0; i < 8; ++i) {
    std::string path = "/route" + std::to_string(i);
    m.http_server_duration.Observe({path, "POST"}, i * 13);
    m.http_server_code.Inc({path, "200", "POST"});
  }
  for (auto _ : state) benchmark::DoNotOptimize(DefaultRegistry().Expose());
}
BENCHMARK(BM_Expose);

}  // namespace
}  // namespace platform::metrics

BENCHMARK_MAIN();
