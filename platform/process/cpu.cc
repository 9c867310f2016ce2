#include "platform/process/cpu.h"

#include <fmt/format.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <memory>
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
#else
// tcmalloc's figures, when the program was linked with it (see
// cmake/FastMalloc.cmake); null otherwise. Declared here rather than through
// its header so that this library works the same with or without it.
extern "C" int MallocExtension_GetNumericProperty(const char* property, size_t* value)
    __attribute__((weak));
#endif

#include "platform/log/log.h"
#include "platform/process/cgroup.h"

namespace platform::process {
namespace {

using std::chrono::nanoseconds;

std::atomic<int64_t> g_usage{0};

nanoseconds ProcessCpuTime() {
  // One clock_gettime: user plus system time of every thread of the process.
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
}

nanoseconds SteadyNow() { return std::chrono::steady_clock::now().time_since_epoch(); }

double Mebibytes(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

void SampleLoop() {
  CpuSampler sampler(ProcessSources(), [](const std::string& line) { log::Stat(line); });
  const auto every = CpuSampler::kSampleEvery;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += every;
    std::this_thread::sleep_until(next);
    g_usage.store(sampler.Step(), std::memory_order_relaxed);
    // After a long stall (a suspended process) start afresh rather than
    // sampling in a burst to catch up.
    auto now = std::chrono::steady_clock::now();
    if (now - next > 4 * every) next = now;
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

uint64_t TotalAllocTracker::Observe(uint64_t heap_in_use, const AllocTotals& counted) {
  const uint64_t live = counted.LiveBytes();
  const uint64_t other = heap_in_use > live ? heap_in_use - live : 0;
  if (other > other_last_) other_total_ += other - other_last_;
  other_last_ = other;
  return counted.allocated_bytes + other_total_;
}

MemoryFigures ReadMemoryFigures(TotalAllocTracker& tracker) {
  MemoryFigures m;
  // Counted first: the heap read after it then holds at least the blocks
  // counted as live, so a block allocated in between is not missed by both.
  const AllocTotals counted = ReadAllocTotals();
#ifdef ACTION_ADDRESS_SANITIZER
  // The sanitizer replaces malloc, so glibc's figures would describe an
  // allocator nobody uses; ask the sanitizer's own allocator instead.
  m.alloc = __sanitizer_get_current_allocated_bytes();
  m.sys = __sanitizer_get_heap_size();
#else
  // mallinfo2 sums every arena: uordblks is the space in use in the heaps,
  // hblkhd the chunks mapped on their own (large blocks), arena the heap
  // space obtained from the system.
  size_t allocated = 0, heap = 0;
  if (MallocExtension_GetNumericProperty != nullptr &&
      MallocExtension_GetNumericProperty("generic.current_allocated_bytes", &allocated) &&
      MallocExtension_GetNumericProperty("generic.heap_size", &heap)) {
    // tcmalloc serves malloc: glibc's arenas would be all but empty.
    m.alloc = allocated;
    m.sys = heap;
  } else {
    struct mallinfo2 mi = mallinfo2();
    m.alloc = mi.uordblks + mi.hblkhd;
    m.sys = mi.arena + mi.hblkhd;
  }
#endif
  m.total_alloc = tracker.Observe(m.alloc, counted);
  m.num_gc = 0;
  return m;
}

std::string UsageLine(int64_t cpu, const MemoryFigures& mem) {
  return fmt::format(
      "CPU: {}m, MEMORY: Alloc={:.1f}Mi, TotalAlloc={:.1f}Mi, Sys={:.1f}Mi, NumGC={}", cpu,
      Mebibytes(mem.alloc), Mebibytes(mem.total_alloc), Mebibytes(mem.sys), mem.num_gc);
}

CpuSamplerSources ProcessSources() {
  CpuSamplerSources s;
  s.wall = SteadyNow;
  s.cpu = ProcessCpuTime;
  auto tracker = std::make_shared<TotalAllocTracker>();
  s.memory = [tracker] { return ReadMemoryFigures(*tracker); };
  s.cpus = AvailableCpus();
  return s;
}

CpuSampler::CpuSampler(CpuSamplerSources sources,
                       std::function<void(const std::string&)> usage_line)
    : sources_(std::move(sources)),
      usage_line_(std::move(usage_line)),
      wall_before_(sources_.wall()),
      cpu_before_(sources_.cpu()) {}

int64_t CpuSampler::Step() {
  const nanoseconds wall_now = sources_.wall();
  const nanoseconds cpu_now = sources_.cpu();
  usage_ =
      SmoothCpu(usage_, CpuSample(cpu_now - cpu_before_, wall_now - wall_before_, sources_.cpus));
  wall_before_ = wall_now;
  cpu_before_ = cpu_now;
  if (++steps_ % kStepsPerUsageLine == 0) usage_line_(UsageLine(usage_, sources_.memory()));
  return usage_;
}

}  // namespace platform::process
