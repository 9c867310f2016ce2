#include "platform/process/alloc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/memory.h"

namespace platform::process {
namespace {

using testsupport::kAddressSanitizer;

// Blocks stored here escape, so the compiler cannot drop a new/delete pair.
void* volatile g_sink = nullptr;
void Keep(void* p) { g_sink = p; }

constexpr size_t kN = 3000;
constexpr std::align_val_t kAlign{256};

TEST(AllocTest, CountingIsActive) { EXPECT_TRUE(AllocCountingActive()); }

// Every form of operator new and delete is counted: allocating n bytes adds
// at least n to the allocated total, freeing the block adds at least n to the
// freed total, and this thread's live figure comes back to where it was.
TEST(AllocTest, EveryFormIsCounted) {
  struct Form {
    std::string name;
    size_t size;
    std::function<void*()> allocate;
    std::function<void(void*)> release;
    size_t alignment = alignof(std::max_align_t);
  };
  std::vector<Form> forms = {
      {"new / delete", kN, [] { return ::operator new(kN); },
       [](void* p) { ::operator delete(p); }},
      {"new[] / delete[]", kN, [] { return ::operator new[](kN); },
       [](void* p) { ::operator delete[](p); }},
      {"nothrow new / nothrow delete", kN, [] { return ::operator new(kN, std::nothrow); },
       [](void* p) { ::operator delete(p, std::nothrow); }},
      {"nothrow new[] / nothrow delete[]", kN, [] { return ::operator new[](kN, std::nothrow); },
       [](void* p) { ::operator delete[](p, std::nothrow); }},
      {"aligned new / aligned delete", kN, [] { return ::operator new(kN, kAlign); },
       [](void* p) { ::operator delete(p, kAlign); }, 256},
      {"aligned new[] / aligned delete[]", kN, [] { return ::operator new[](kN, kAlign); },
       [](void* p) { ::operator delete[](p, kAlign); }, 256},
      {"aligned nothrow new / delete", kN, [] { return ::operator new(kN, kAlign, std::nothrow); },
       [](void* p) { ::operator delete(p, kAlign, std::nothrow); }, 256},
      {"aligned nothrow new[] / delete[]", kN,
       [] { return ::operator new[](kN, kAlign, std::nothrow); },
       [](void* p) { ::operator delete[](p, kAlign, std::nothrow); }, 256},
      {"zero bytes", 0, [] { return ::operator new(0); }, [](void* p) { ::operator delete(p); }},
      {"new expression", 8 * sizeof(uint64_t), [] { return static_cast<void*>(new uint64_t[8]); },
       [](void* p) { delete[] static_cast<uint64_t*>(p); }},
  };
#if __cpp_sized_deallocation
  const std::vector<Form> sized = {
      {"new / sized delete", kN, [] { return ::operator new(kN); },
       [](void* p) { ::operator delete(p, kN); }},
      {"new[] / sized delete[]", kN, [] { return ::operator new[](kN); },
       [](void* p) { ::operator delete[](p, kN); }},
      {"aligned new / sized aligned delete", kN, [] { return ::operator new(kN, kAlign); },
       [](void* p) { ::operator delete(p, kN, kAlign); }, 256},
      {"aligned new[] / sized aligned delete[]", kN, [] { return ::operator new[](kN, kAlign); },
       [](void* p) { ::operator delete[](p, kN, kAlign); }, 256},
  };
  forms.insert(forms.end(), sized.begin(), sized.end());
#endif
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    const AllocTotals t0 = ReadAllocTotals();
    const ThreadAlloc th0 = ThreadAllocNow();
    void* p = form.allocate();
    Keep(p);
    const AllocTotals t1 = ReadAllocTotals();
    const ThreadAlloc th1 = ThreadAllocNow();
    form.release(p);
    const AllocTotals t2 = ReadAllocTotals();
    const ThreadAlloc th2 = ThreadAllocNow();

    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % form.alignment, 0u);
    EXPECT_GE(t1.allocated_bytes, t0.allocated_bytes + form.size);
    EXPECT_GE(t1.allocations, t0.allocations + 1);
    EXPECT_GE(t2.freed_bytes, t1.freed_bytes + form.size);
    EXPECT_GE(t2.frees, t1.frees + 1);
    EXPECT_GE(t2.allocated_bytes, t1.allocated_bytes);
    EXPECT_GE(th1.live, th0.live + static_cast<int64_t>(form.size));
    EXPECT_EQ(th2.live, th0.live) << "the block counted differently when freed";
  }
}

// Where allocation fails: the nothrow forms answer nullptr, the others throw
// after the new-handler has had its turn. (The address sanitizer reports an
// impossible size instead of failing, so it is left out there.)
TEST(AllocTest, FailureFollowsTheStandard) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer aborts on an impossible size";
  volatile size_t huge = SIZE_MAX / 2;
  EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
  EXPECT_EQ(::operator new[](huge, std::nothrow), nullptr);
  EXPECT_EQ(::operator new (huge, std::align_val_t{64}, std::nothrow), nullptr);
  EXPECT_THROW(Keep(::operator new(huge)), std::bad_alloc);
  EXPECT_THROW(Keep(::operator new[](huge, std::align_val_t{64})), std::bad_alloc);

  static int handler_calls = 0;
  handler_calls = 0;
  std::set_new_handler([] {
    ++handler_calls;
    std::set_new_handler(nullptr);  // the second failure throws
  });
  EXPECT_THROW(Keep(::operator new(huge)), std::bad_alloc);
  EXPECT_EQ(handler_calls, 1);
  EXPECT_EQ(std::get_new_handler(), nullptr);
}

TEST(AllocTest, ThreadLiveAndPeak) {
  ResetThreadAlloc();
  ThreadAlloc zero = ThreadAllocNow();
  auto big = std::make_unique<char[]>(1 << 20);
  Keep(big.get());
  big.reset();
  auto small = std::make_unique<char[]>(1 << 18);
  Keep(small.get());
  ThreadAlloc now = ThreadAllocNow();

  EXPECT_EQ(zero.live, 0);
  EXPECT_EQ(zero.peak, 0);
  // Block sizes are what the allocator reserved: a little above the request.
  constexpr int64_t kSlack = 64 << 10;
  EXPECT_GE(now.live, 1 << 18);
  EXPECT_LT(now.live, (1 << 18) + kSlack);
  EXPECT_GE(now.peak, 1 << 20);
  EXPECT_LT(now.peak, (1 << 20) + kSlack);

  // Another thread's allocations are its own.
  ResetThreadAlloc();
  ThreadAlloc other;
  std::thread([&] {
    ResetThreadAlloc();
    auto block = std::make_unique<char[]>(4 << 20);
    Keep(block.get());
    block.reset();
    other = ThreadAllocNow();
  }).join();
  ThreadAlloc mine = ThreadAllocNow();
  EXPECT_GE(other.peak, 4 << 20);
  EXPECT_EQ(other.live, 0);
  EXPECT_LT(mine.peak, 1 << 20);

  // Freeing a block allocated before the reset takes live below zero; the
  // peak since the reset stays.
  ResetThreadAlloc();
  small.reset();
  ThreadAlloc after_free = ThreadAllocNow();
  EXPECT_LE(after_free.live, -(1 << 18));
  EXPECT_EQ(after_free.peak, 0);
}

// What threads counted stays in the totals after they exit, and totals read
// while threads come and go never fall.
TEST(AllocTest, TotalsSurviveThreadsAndNeverFall) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  constexpr size_t kBlock = 1000;
  const AllocTotals start = ReadAllocTotals();

  std::atomic<bool> stop{false};
  std::atomic<int> falls{0};
  std::thread reader([&] {
    AllocTotals last = ReadAllocTotals();
    while (!stop.load()) {
      AllocTotals now = ReadAllocTotals();
      if (now.allocated_bytes < last.allocated_bytes || now.freed_bytes < last.freed_bytes ||
          now.allocations < last.allocations || now.frees < last.frees) {
        falls++;
      }
      last = now;
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) {
        void* p = ::operator new(kBlock);
        Keep(p);
        ::operator delete(p);
      }
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  reader.join();

  const AllocTotals end = ReadAllocTotals();
  EXPECT_EQ(falls.load(), 0);
  EXPECT_GE(end.allocated_bytes, start.allocated_bytes + kThreads * kRounds * kBlock);
  EXPECT_GE(end.freed_bytes, start.freed_bytes + kThreads * kRounds * kBlock);
  EXPECT_GE(end.allocations, start.allocations + kThreads * kRounds);
  EXPECT_GE(end.frees, start.frees + kThreads * kRounds);
  EXPECT_GE(end.allocated_bytes, end.freed_bytes);
  EXPECT_EQ(end.LiveBytes(), end.allocated_bytes - end.freed_bytes);
}

}  // namespace
}  // namespace platform::process
