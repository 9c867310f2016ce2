// The global operator new and delete replaced by counting ones (or, under the
// address sanitizer, its allocation hooks), and the per-thread counters.
//
// Nothing here may allocate through operator new: it runs inside it. The
// per-thread counters are a trivially destructible thread_local, linked into a
// process list on a thread's first allocation with pthread primitives only;
// a pthread key's destructor folds them into the process totals when the
// thread exits (after its C++ thread_local destructors, which may still
// free).
#include "platform/process/alloc.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define ACTION_ALLOC_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ACTION_ALLOC_HOOKS 1
#endif
#endif

#ifdef ACTION_ALLOC_HOOKS
// From the sanitizer runtime (g++ ships no header for them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
extern "C" int __sanitizer_get_ownership(const volatile void* p);
#endif

#ifndef ACTION_ALLOC_HOOKS
// Exported by tcmalloc (and jemalloc): the usable size malloc(size) would
// give, read from the allocator's size-class table without a block to look
// up. Weak: null when the C library's malloc serves the program.
extern "C" size_t nallocx(size_t size, int flags) __attribute__((weak));
#endif

// Referenced by the linker option that platform_alloc puts on every binary
// linking it, so the archive member holding the replacements is always kept.
extern "C" void platform_alloc_anchor() {}

namespace platform::process {
namespace {

enum : uint8_t { kUnregistered = 0, kRegistered = 1, kExited = 2 };

struct ThreadCounters {
  // Written only by the owning thread (plain load + store, no read-modify-
  // write), read by ReadAllocTotals from any thread.
  std::atomic<uint64_t> allocated_bytes{0};
  std::atomic<uint64_t> freed_bytes{0};
  std::atomic<uint64_t> allocations{0};
  std::atomic<uint64_t> frees{0};
  // Owner only.
  int64_t live = 0;
  int64_t peak = 0;
  uint8_t state = kUnregistered;
  // The process list, under g_mu.
  ThreadCounters* prev = nullptr;
  ThreadCounters* next = nullptr;
};

constinit thread_local ThreadCounters tls_counters [[gnu::tls_model("initial-exec")]];

pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
ThreadCounters* g_head = nullptr;  // under g_mu
pthread_once_t g_key_once = PTHREAD_ONCE_INIT;
pthread_key_t g_key;
bool g_key_ok = false;

// Counts of exited threads, and of allocations a thread makes after its
// counters were folded (late thread-exit work): rare, so shared atomics.
struct Retired {
  std::atomic<uint64_t> allocated_bytes{0};
  std::atomic<uint64_t> freed_bytes{0};
  std::atomic<uint64_t> allocations{0};
  std::atomic<uint64_t> frees{0};
};
constinit Retired g_retired;

inline void Bump(std::atomic<uint64_t>& a, uint64_t n) {
  a.store(a.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

void ThreadExit(void* p) {
  auto* c = static_cast<ThreadCounters*>(p);
  pthread_mutex_lock(&g_mu);
  g_retired.allocated_bytes.fetch_add(c->allocated_bytes.load(std::memory_order_relaxed),
                                      std::memory_order_relaxed);
  g_retired.freed_bytes.fetch_add(c->freed_bytes.load(std::memory_order_relaxed),
                                  std::memory_order_relaxed);
  g_retired.allocations.fetch_add(c->allocations.load(std::memory_order_relaxed),
                                  std::memory_order_relaxed);
  g_retired.frees.fetch_add(c->frees.load(std::memory_order_relaxed), std::memory_order_relaxed);
  if (c->prev) c->prev->next = c->next;
  if (c->next) c->next->prev = c->prev;
  if (g_head == c) g_head = c->next;
  c->prev = c->next = nullptr;
  c->state = kExited;
  pthread_mutex_unlock(&g_mu);
}

void CreateKey() { g_key_ok = pthread_key_create(&g_key, ThreadExit) == 0; }

// The first count of a thread: link its counters. Returns false when they
// cannot be used (the thread has exited, or no key for the exit hook), and
// the caller counts into the retired totals instead.
[[gnu::noinline]] bool Register(ThreadCounters& c) {
  if (c.state == kExited) return false;
  pthread_once(&g_key_once, CreateKey);
  if (!g_key_ok) {
    c.state = kExited;
    return false;
  }
  pthread_mutex_lock(&g_mu);
  c.next = g_head;
  if (g_head) g_head->prev = &c;
  g_head = &c;
  pthread_mutex_unlock(&g_mu);
  // Registered before setspecific: should it allocate, that allocation
  // takes the fast path instead of coming back here.
  c.state = kRegistered;
  pthread_setspecific(g_key, &c);
  return true;
}

inline void CountAlloc(uint64_t n) {
  ThreadCounters& c = tls_counters;
  c.live += static_cast<int64_t>(n);
  c.peak = std::max(c.peak, c.live);
  if (c.state != kRegistered && !Register(c)) [[unlikely]] {
    g_retired.allocated_bytes.fetch_add(n, std::memory_order_relaxed);
    g_retired.allocations.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Bump(c.allocated_bytes, n);
  Bump(c.allocations, 1);
}

inline void CountFree(uint64_t n) {
  ThreadCounters& c = tls_counters;
  c.live -= static_cast<int64_t>(n);
  if (c.state != kRegistered && !Register(c)) [[unlikely]] {
    g_retired.freed_bytes.fetch_add(n, std::memory_order_relaxed);
    g_retired.frees.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Bump(c.freed_bytes, n);
  Bump(c.frees, 1);
}

#ifdef ACTION_ALLOC_HOOKS

void MallocHook(const volatile void* p, size_t n) {
  if (p) CountAlloc(n);
}
void FreeHook(const volatile void* p) {
  if (!p) return;
  // The size is asked only for blocks the sanitizer owns with a size, so that
  // a bad free is still reported as what it is; a zero-size block counts as
  // a free of nothing.
  CountFree(__sanitizer_get_ownership(p) ? __sanitizer_get_allocated_size(p) : 0);
}
const bool g_active = __sanitizer_install_malloc_and_free_hooks(MallocHook, FreeHook) != 0;

#else

constexpr bool g_active = true;

constinit thread_local bool tls_sizing [[gnu::tls_model("initial-exec")]] = false;

// The size the allocator reserved for `p`; `requested` when asked from inside
// that very query. tcmalloc answers malloc_usable_size through an object it
// creates with operator new on first use, which comes back here: asking it
// again from there recursed until the stack ran out (the crash at start of a
// program linked with tcmalloc). The one block allocated in that state is
// counted at its requested size (or its size class, see below).
size_t UsableSize(void* p, size_t requested) {
  if (tls_sizing) return requested;
  tls_sizing = true;
  size_t n = malloc_usable_size(p);
  tls_sizing = false;
  return n;
}

// Under tcmalloc, malloc_usable_size is a page-map lookup behind a virtual
// call (about 30 instructions), paid on every allocation and every free. The size a block of n bytes
// gets also follows from n alone, through the size-class table (nallocx), and
// most frees (sized delete, which the compiler and std::allocator use) pass n
// back. So those two ask the table; unsized and aligned forms still ask the
// block. Both answers are the same figure, which is what keeps a block counted
// at N uncounted at exactly N whichever form frees it; `g_size_classes` is
// true only once that was seen to hold for the allocator that serves malloc.
std::atomic<bool> g_size_classes{false};

// nallocx's answers for the small requests, by steps of 8 bytes (the size
// classes of tcmalloc and of jemalloc are multiples of 8, so every request in
// a step gets the same block): a load instead of a call into the allocator
// for most of what a request allocates. Filled before g_size_classes is set,
// and only kept when each request it covers agrees with nallocx.
constexpr size_t kSmallRequest = 1024;
constinit uint32_t g_small_sizes[kSmallRequest / 8 + 1] = {};

// The usable size malloc(n) gives (n as the allocation passed it, so never 0).
inline size_t SizeOfRequest(void* p, size_t n) {
  if (!g_size_classes.load(std::memory_order_acquire)) return UsableSize(p, n);
  if (n <= kSmallRequest) return g_small_sizes[(n + 7) / 8];
  return nallocx(n, 0);
}

// Set before main: the sizes of the small classes and of the page-sized path
// compared with what the allocator answers for real blocks. Until then (early
// static constructors) every block is asked, which gives the same figures.
// A nallocx from another library than the one serving malloc (a malloc
// preloaded over a program linked with tcmalloc) shows up here as a mismatch.
[[gnu::constructor]] void CheckSizeClasses() {
  if (!nallocx) return;
  for (size_t n : {1, 24, 1000, 5000, 40000, 300000}) {
    void* p = std::malloc(n);
    if (!p) return;
    const bool same = nallocx(n, 0) == UsableSize(p, n);
    std::free(p);
    if (!same) return;
  }
  for (size_t n = 1; n <= kSmallRequest; ++n) {
    uint32_t& entry = g_small_sizes[(n + 7) / 8];
    const size_t size = nallocx(n, 0);
    if (n % 8 == 1) entry = static_cast<uint32_t>(size);  // the first of its step
    if (entry != size) return;
  }
  g_size_classes.store(true, std::memory_order_release);  // after the table
}

void* Allocate(size_t n) {
  if (n == 0) n = 1;
  for (;;) {
    if (void* p = std::malloc(n)) {
      CountAlloc(SizeOfRequest(p, n));
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void* AllocateAligned(size_t n, std::align_val_t align) {
  if (n == 0) n = 1;
  const size_t a = std::max(static_cast<size_t>(align), sizeof(void*));
  for (;;) {
    void* p = nullptr;
    if (posix_memalign(&p, a, n) == 0) {
      CountAlloc(UsableSize(p, n));
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void Free(void* p) noexcept {
  if (!p) return;
  CountFree(UsableSize(p, 0));
  std::free(p);
}

// A block from Allocate(n), freed by a delete that passes n back.
void FreeSized(void* p, size_t n) noexcept {
  if (!p) return;
  CountFree(SizeOfRequest(p, n == 0 ? 1 : n));
  std::free(p);
}

#endif

}  // namespace

bool AllocCountingActive() { return g_active; }

bool AllocSizesFromSizeClasses() {
#ifdef ACTION_ALLOC_HOOKS
  return false;
#else
  return g_size_classes.load(std::memory_order_relaxed);
#endif
}

AllocTotals ReadAllocTotals() {
  AllocTotals t;
  pthread_mutex_lock(&g_mu);
  t.allocated_bytes = g_retired.allocated_bytes.load(std::memory_order_relaxed);
  t.freed_bytes = g_retired.freed_bytes.load(std::memory_order_relaxed);
  t.allocations = g_retired.allocations.load(std::memory_order_relaxed);
  t.frees = g_retired.frees.load(std::memory_order_relaxed);
  for (const ThreadCounters* c = g_head; c; c = c->next) {
    t.allocated_bytes += c->allocated_bytes.load(std::memory_order_relaxed);
    t.freed_bytes += c->freed_bytes.load(std::memory_order_relaxed);
    t.allocations += c->allocations.load(std::memory_order_relaxed);
    t.frees += c->frees.load(std::memory_order_relaxed);
  }
  pthread_mutex_unlock(&g_mu);
  return t;
}

ThreadAlloc ThreadAllocNow() { return {tls_counters.live, tls_counters.peak}; }

void ResetThreadAlloc() {
  tls_counters.live = 0;
  tls_counters.peak = 0;
}

}  // namespace platform::process

#ifndef ACTION_ALLOC_HOOKS

// The replaceable global allocation functions, every form. The nothrow forms
// return nullptr where the others would throw.

void* operator new(std::size_t n) { return platform::process::Allocate(n); }
void* operator new[](std::size_t n) { return platform::process::Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return platform::process::Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return platform::process::Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t a) {
  return platform::process::AllocateAligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return platform::process::AllocateAligned(n, a);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return platform::process::AllocateAligned(n, a);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return platform::process::AllocateAligned(n, a);
  } catch (...) {
    return nullptr;
  }
}

// A sized delete's size gives the block's size without asking the block (see
// SizeOfRequest). The aligned forms ask the block: their size class depends
// on the alignment too, and free() takes blocks from posix_memalign as well.
void operator delete(void* p) noexcept { platform::process::Free(p); }
void operator delete[](void* p) noexcept { platform::process::Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { platform::process::Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { platform::process::Free(p); }
void operator delete(void* p, std::size_t n) noexcept { platform::process::FreeSized(p, n); }
void operator delete[](void* p, std::size_t n) noexcept { platform::process::FreeSized(p, n); }
void operator delete(void* p, std::align_val_t) noexcept { platform::process::Free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { platform::process::Free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  platform::process::Free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  platform::process::Free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  platform::process::Free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  platform::process::Free(p);
}

#endif
