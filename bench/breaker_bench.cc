// Micro benchmarks of the adaptive breaker's call path: one Allow and the
// outcome mark, on the real clocks and the per-thread random source.
#include <benchmark/benchmark.h>

#include "platform/resilience/breaker.h"

namespace platform::resilience {
namespace {

// Every call accepted: the window never refuses, no random number is drawn.
void BM_BreakerAllowSuccess(benchmark::State& state) {
  static Breaker breaker("bench-healthy");
  for (auto _ : state) {
    if (breaker.Allow()) breaker.MarkSuccess();
  }
}
BENCHMARK(BM_BreakerAllowSuccess)->Threads(1)->Threads(2);

// Two failures in three: the window refuses a share of the calls, so each
// Allow draws a random number and each failure is kept with its reason.
void BM_BreakerAllowMostlyFailing(benchmark::State& state) {
  static Breaker breaker("bench-failing");
  int i = 0;
  for (auto _ : state) {
    if (breaker.Allow()) {
      if (++i % 3 == 0) {
        breaker.MarkSuccess();
      } else {
        breaker.MarkFailure("rpc error: code = Unavailable desc = connection refused");
      }
    }
  }
}
BENCHMARK(BM_BreakerAllowMostlyFailing)->Threads(1)->Threads(2);

}  // namespace
}  // namespace platform::resilience

BENCHMARK_MAIN();
