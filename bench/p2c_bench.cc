// The p2c_ewma picker's cost per call: one Pick() and one Done() on a shared
// picker, with the steady clock and the default random source.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/discovery/p2c.h"
#include "platform/process/alloc.h"

namespace {

using platform::discovery::Outcome;
using platform::discovery::P2cPicker;
using platform::discovery::Server;

std::unique_ptr<P2cPicker> MakePicker(int n) {
  std::vector<Server> servers;
  for (int i = 0; i < n; ++i) {
    servers.push_back(Server{nullptr, "10.0.0." + std::to_string(i + 1) + ":9000"});
  }
  // The statistics record is dropped: its cost comes once a minute.
  return std::make_unique<P2cPicker>(std::move(servers),
                                     platform::discovery::PickerOptions{{}, {}, [](auto) {}});
}

std::unique_ptr<P2cPicker> shared;

void BM_PickDone(benchmark::State& state) {
  if (state.thread_index() == 0) shared = MakePicker(static_cast<int>(state.range(0)));
  const uint64_t before = platform::process::ReadAllocTotals().allocations;
  for (auto _ : state) {
    auto p = shared->Pick();
    shared->Done(p->slot, Outcome::kAccepted, std::chrono::microseconds(800));
  }
  state.SetItemsProcessed(state.iterations());
  // The process's allocations over every thread's calls (reported once).
  const uint64_t allocs = platform::process::ReadAllocTotals().allocations - before;
  state.counters["allocs"] =
      benchmark::Counter(state.thread_index() == 0 ? static_cast<double>(allocs) : 0.0,
                         benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PickDone)->Arg(1)->Arg(3)->Arg(32)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
