// The CPU sampler: every 250 ms it reads the process's CPU time and keeps a
// moving average of its use in thousandths of the processors available to the
// process (1000 = all of them busy); every 60 s it writes the usage stat line.
//
// CpuUsage() is a relaxed atomic read, cheap enough for every request. The
// sampler's thread is detached and its state never destroyed, so it does not
// keep the process alive and runs for the life of the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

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
  uint64_t total_alloc = 0;  // allocated since start (see AllocCounter)
  uint64_t sys = 0;          // obtained from the operating system by the allocator
  int64_t num_gc = 0;        // collections: there is no collector, always 0
};

// A cumulative count of bytes allocated since start. glibc keeps no such
// counter and counting every malloc would tax every allocation, so the count
// adds each rise of the in-use figure seen between two observations: a lower
// bound that never decreases, exact when memory is only ever allocated.
class AllocCounter {
 public:
  uint64_t Observe(uint64_t alloc_now);

 private:
  uint64_t last_ = 0;
  uint64_t total_ = 0;
};

// Reads the allocator's figures now (glibc mallinfo2) and advances `counter`.
MemoryFigures ReadMemoryFigures(AllocCounter& counter);

// "CPU: %dm, MEMORY: Alloc=%.1fMi, TotalAlloc=%.1fMi, Sys=%.1fMi, NumGC=%d".
std::string UsageLine(int64_t cpu, const MemoryFigures& mem);

}  // namespace platform::process
