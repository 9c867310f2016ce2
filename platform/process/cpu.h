// The CPU sampler: every 250 ms it reads the process's CPU time and keeps a
// moving average of its use in thousandths of the processors available to the
// process (1000 = all of them busy); every 60 s it writes the usage stat line.
//
// CpuUsage() is a relaxed atomic read, cheap enough for every request. The
// sampler's thread is detached and its state never destroyed, so it does not
// keep the process alive and runs for the life of the process.
//
// The sampling itself is a CpuSampler over its sources (clocks and memory
// figures), so it can be driven step by step with made-up readings; the
// background thread only sleeps between steps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/process/alloc.h"

namespace platform::process {

// Starts the sampler once (main() calls it right after StartSignalWatcher);
// later calls do nothing. A thread that cannot be started is logged.
void StartCpuSampler();

// The smoothed CPU use; 0 until the sampler has run.
int64_t CpuUsage();

// One sample: `cpu` process CPU time used over `wall` elapsed time, in
// thousandths of `cpus` processors, within 0..1000 (0 when nothing elapsed).
int64_t CpuSample(std::chrono::nanoseconds cpu, std::chrono::nanoseconds wall, double cpus);

// The moving average step: 0.95 x previous + 0.05 x sample, rounded toward
// zero. Computed in integers, so a steady load keeps a steady figure.
int64_t SmoothCpu(int64_t previous, int64_t sample);

// Memory figures of the stat line, in bytes.
struct MemoryFigures {
  uint64_t alloc = 0;        // in use by live allocations
  uint64_t total_alloc = 0;  // allocated since start (see TotalAllocTracker)
  uint64_t sys = 0;          // obtained from the operating system by the allocator
  int64_t num_gc = 0;        // collections: there is no collector, always 0
};

// Bytes allocated since start. What operator new hands out is counted
// exactly (alloc.h). Libraries that call malloc directly (compression, C
// clients) are not counted block by block; what they hold is the part of the
// heap in use beyond the counted live bytes, and each rise of that part seen
// between two observations is added. So the total never decreases and never
// stays below the heap in use, and it is exact for C++ allocations.
class TotalAllocTracker {
 public:
  uint64_t Observe(uint64_t heap_in_use, const AllocTotals& counted);

 private:
  uint64_t other_last_ = 0;
  uint64_t other_total_ = 0;
};

// Reads the allocator's figures now (glibc mallinfo2, or the sanitizer's
// allocator under the address sanitizer) and advances `tracker`.
MemoryFigures ReadMemoryFigures(TotalAllocTracker& tracker);

// "CPU: %dm, MEMORY: Alloc=%.1fMi, TotalAlloc=%.1fMi, Sys=%.1fMi, NumGC=%d".
std::string UsageLine(int64_t cpu, const MemoryFigures& mem);

// What a CpuSampler reads. Each clock returns a time since an arbitrary
// origin; only differences between readings count.
struct CpuSamplerSources {
  std::function<std::chrono::nanoseconds()> wall;  // a steady clock
  std::function<std::chrono::nanoseconds()> cpu;   // CPU time used by the whole process
  std::function<MemoryFigures()> memory;           // read once per usage line
  double cpus = 1;                                 // processors available to the process
};

// The live process: steady clock, CLOCK_PROCESS_CPUTIME_ID, ReadMemoryFigures
// with a tracker of its own, and AvailableCpus().
CpuSamplerSources ProcessSources();

// The sampling step, without the sleeping. Not safe for concurrent use: one
// task owns it.
class CpuSampler {
 public:
  static constexpr std::chrono::milliseconds kSampleEvery{250};
  static constexpr int kStepsPerUsageLine = 240;  // 60 s

  // Takes the first wall and CPU readings now; `usage_line` receives each
  // usage line.
  CpuSampler(CpuSamplerSources sources, std::function<void(const std::string&)> usage_line);

  // One step: reads both clocks, folds the sample of the time since the last
  // step into the average and, on every kStepsPerUsageLine-th step, reads
  // the memory figures and writes the usage line. Returns the new average.
  int64_t Step();

  int64_t Usage() const { return usage_; }

 private:
  CpuSamplerSources sources_;
  std::function<void(const std::string&)> usage_line_;
  std::chrono::nanoseconds wall_before_;
  std::chrono::nanoseconds cpu_before_;
  int64_t usage_ = 0;
  int64_t steps_ = 0;
};

}  // namespace platform::process
