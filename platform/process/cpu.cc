#include "platform/process/cpu.h"

#include <fmt/format.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define ACTION_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ACTION_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef ACTION_ADDRESS_SANITIZER
// From the sanitizer runtime (g++ ships no header for them).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" size_t __sanitizer_get_heap_size();
#endif

#include "platform/log/log.h"
#include "platform/process/cgroup.h"

namespace platform::process {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr milliseconds kSampleEvery{250};
constexpr int kSamplesPerStatLine = 240;  // 60 s

std::atomic<int64_t> g_usage{0};

nanoseconds ProcessCpuTime() {
  // One clock_gettime: user plus system time of every thread of the process.
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
}

double Mebibytes(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

void SampleLoop() {
  const double cpus = AvailableCpus();
  AllocCounter alloc_counter;
  ReadMemoryFigures(alloc_counter);  // what is in use at start counts as allocated

  auto wall_before = std::chrono::steady_clock::now();
  nanoseconds cpu_before = ProcessCpuTime();
  auto next = wall_before;
  for (int tick = 1;; ++tick) {
    next += kSampleEvery;
    std::this_thread::sleep_until(next);
    auto wall_now = std::chrono::steady_clock::now();
    nanoseconds cpu_now = ProcessCpuTime();
    int64_t sample = CpuSample(cpu_now - cpu_before, wall_now - wall_before, cpus);
    int64_t avg = SmoothCpu(g_usage.load(std::memory_order_relaxed), sample);
    g_usage.store(avg, std::memory_order_relaxed);
    wall_before = wall_now;
    cpu_before = cpu_now;

    if (tick % kSamplesPerStatLine == 0) {
      log::Stat(UsageLine(avg, ReadMemoryFigures(alloc_counter)));
    }
    // After a long stall (a suspended process) start afresh rather than
    // sampling in a burst to catch up.
    if (wall_now - next > 4 * kSampleEvery) next = wall_now;
  }
}

}  // namespace

void StartCpuSampler() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      std::thread(SampleLoop).detach();
    } catch (const std::system_error& e) {
      log::Errorf("cpu sampler not started: {}", e.what());
    }
  });
}

int64_t CpuUsage() { return g_usage.load(std::memory_order_relaxed); }

int64_t CpuSample(nanoseconds cpu, nanoseconds wall, double cpus) {
  if (wall.count() <= 0 || cpus <= 0 || cpu.count() <= 0) return 0;
  double v = static_cast<double>(cpu.count()) * 1000.0 / (static_cast<double>(wall.count()) * cpus);
  // Usage above the quota is possible for a moment (throttling lags); the
  // figure means "share of what is available", so it stops at all of it.
  return std::clamp<int64_t>(static_cast<int64_t>(v), 0, 1000);
}

int64_t SmoothCpu(int64_t previous, int64_t sample) { return (95 * previous + 5 * sample) / 100; }

uint64_t AllocCounter::Observe(uint64_t alloc_now) {
  if (alloc_now > last_) total_ += alloc_now - last_;
  last_ = alloc_now;
  return total_;
}

MemoryFigures ReadMemoryFigures(AllocCounter& counter) {
  MemoryFigures m;
#ifdef ACTION_ADDRESS_SANITIZER
  // The sanitizer replaces malloc, so glibc's figures would describe an
  // allocator nobody uses; ask the sanitizer's own allocator instead.
  m.alloc = __sanitizer_get_current_allocated_bytes();
  m.sys = __sanitizer_get_heap_size();
#else
  // mallinfo2 sums every arena: uordblks is the space in use in the heaps,
  // hblkhd the chunks mapped on their own (large blocks), arena the heap
  // space obtained from the system.
  struct mallinfo2 mi = mallinfo2();
  m.alloc = mi.uordblks + mi.hblkhd;
  m.sys = mi.arena + mi.hblkhd;
#endif
  m.total_alloc = counter.Observe(m.alloc);
  m.num_gc = 0;
  return m;
}

std::string UsageLine(int64_t cpu, const MemoryFigures& mem) {
  return fmt::format(
      "CPU: {}m, MEMORY: Alloc={:.1f}Mi, TotalAlloc={:.1f}Mi, Sys={:.1f}Mi, NumGC={}", cpu,
      Mebibytes(mem.alloc), Mebibytes(mem.total_alloc), Mebibytes(mem.sys), mem.num_gc);
}

}  // namespace platform::process
