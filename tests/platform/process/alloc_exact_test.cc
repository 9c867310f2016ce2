// Exact counting: a block is counted at the size the allocator reserved for
// it, and uncounted at that same size, whichever legal pair of allocation and
// release forms handles it and whichever thread frees it. Built into the test
// program of each allocator (the C library's, and tcmalloc, where sizes come
// from its size classes), so both ways of finding a block's size are held to
// the one figure malloc_usable_size gives.
#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process/alloc.h"

namespace platform::process {
namespace {

void* volatile g_sink = nullptr;
void Keep(void* p) { g_sink = p; }
volatile size_t g_size_sink = 0;

// Small classes, their edges, the page-sized path and beyond.
constexpr size_t kSizes[] = {0,      1,      7,      8,       9,        24,       100,
                             1000,   1024,   4096,   5000,    32769,    40000,    262143,
                             262144, 262145, 300000, 1048577, 5u << 20, 12345678};

enum class Release { kPlain, kSized, kNothrow };

struct Pair {
  const char* name;
  void* (*allocate)(size_t n);
  void (*release)(void* p, size_t n);
  size_t alignment = 0;  // 0: the default new alignment, see DefaultAlignment
};

// What the default forms must align a block of n bytes to: enough for any
// object of fundamental alignment that fits in it. tcmalloc gives requests of
// up to 8 bytes a block aligned to 8 only, which is all they can need.
size_t DefaultAlignment(size_t n) {
  return std::min<size_t>(__STDCPP_DEFAULT_NEW_ALIGNMENT__, std::bit_floor(std::max<size_t>(n, 1)));
}

constexpr std::align_val_t kAlign64{64};
constexpr std::align_val_t kAlignPages{16384};

const Pair kPairs[] = {
    {"new / delete", [](size_t n) { return ::operator new(n); },
     [](void* p, size_t) { ::operator delete(p); }},
    {"new / sized delete", [](size_t n) { return ::operator new(n); },
     [](void* p, size_t n) { ::operator delete(p, n); }},
    {"new / nothrow delete", [](size_t n) { return ::operator new(n); },
     [](void* p, size_t) { ::operator delete(p, std::nothrow); }},
    {"new[] / delete[]", [](size_t n) { return ::operator new[](n); },
     [](void* p, size_t) { ::operator delete[](p); }},
    {"new[] / sized delete[]", [](size_t n) { return ::operator new[](n); },
     [](void* p, size_t n) { ::operator delete[](p, n); }},
    {"nothrow new / delete", [](size_t n) { return ::operator new(n, std::nothrow); },
     [](void* p, size_t) { ::operator delete(p); }},
    {"nothrow new / sized delete", [](size_t n) { return ::operator new(n, std::nothrow); },
     [](void* p, size_t n) { ::operator delete(p, n); }},
    {"nothrow new[] / sized delete[]", [](size_t n) { return ::operator new[](n, std::nothrow); },
     [](void* p, size_t n) { ::operator delete[](p, n); }},
    {"aligned 64 new / aligned delete", [](size_t n) { return ::operator new(n, kAlign64); },
     [](void* p, size_t) { ::operator delete(p, kAlign64); }, 64},
    {"aligned 64 new / sized aligned delete", [](size_t n) { return ::operator new(n, kAlign64); },
     [](void* p, size_t n) { ::operator delete(p, n, kAlign64); }, 64},
    {"aligned 64 new[] / sized aligned delete[]",
     [](size_t n) { return ::operator new[](n, kAlign64); },
     [](void* p, size_t n) { ::operator delete[](p, n, kAlign64); }, 64},
    {"aligned 16384 new / aligned nothrow delete",
     [](size_t n) { return ::operator new(n, kAlignPages); },
     [](void* p, size_t) { ::operator delete(p, kAlignPages, std::nothrow); }, 16384},
    {"aligned 16384 nothrow new[] / sized aligned delete[]",
     [](size_t n) { return ::operator new[](n, kAlignPages, std::nothrow); },
     [](void* p, size_t n) { ::operator delete[](p, n, kAlignPages); }, 16384},
};

TEST(AllocExactTest, EveryPairCountsTheBlockSizeBothWays) {
  // Whatever the size query sets up on first use is done before measuring.
  void* warm = std::malloc(1);
  g_size_sink = malloc_usable_size(warm);
  std::free(warm);
  for (const Pair& pair : kPairs) {
    for (size_t n : kSizes) {
      SCOPED_TRACE(std::string(pair.name) + ", " + std::to_string(n) + " bytes");
      const AllocTotals t0 = ReadAllocTotals();
      const ThreadAlloc th0 = ThreadAllocNow();
      void* p = pair.allocate(n);
      const AllocTotals t1 = ReadAllocTotals();
      const ThreadAlloc th1 = ThreadAllocNow();
      ASSERT_NE(p, nullptr);
      Keep(p);
      const size_t alignment = pair.alignment ? pair.alignment : DefaultAlignment(n);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
      const auto block = static_cast<int64_t>(malloc_usable_size(p));
      pair.release(p, n);
      const AllocTotals t2 = ReadAllocTotals();
      const ThreadAlloc th2 = ThreadAllocNow();

      EXPECT_GE(block, static_cast<int64_t>(n));
      EXPECT_EQ(th1.live - th0.live, block) << "counted at another size than the block's";
      EXPECT_EQ(th2.live, th0.live) << "uncounted at another size than it was counted";
      EXPECT_EQ(static_cast<int64_t>(t1.allocated_bytes - t0.allocated_bytes), block);
      EXPECT_EQ(t1.allocations - t0.allocations, 1u);
      EXPECT_EQ(static_cast<int64_t>(t2.freed_bytes - t1.freed_bytes), block);
      EXPECT_EQ(t2.frees - t1.frees, 1u);
      EXPECT_EQ(t2.LiveBytes(), t0.LiveBytes());
    }
  }
}

// Every request size up to a few KiB, one by one: the small requests are
// where sizes may come from a table of the allocator's classes, and a step of
// it off by one byte shows only at its edges.
TEST(AllocExactTest, EverySmallRequestCountsItsBlock) {
  int mismatches = 0;
  for (size_t n = 0; n <= 4096 && mismatches < 8; ++n) {
    const ThreadAlloc th0 = ThreadAllocNow();
    void* p = ::operator new(n);
    const ThreadAlloc th1 = ThreadAllocNow();
    Keep(p);
    const auto block = static_cast<int64_t>(malloc_usable_size(p));
    ::operator delete(p, n);
    const ThreadAlloc th2 = ThreadAllocNow();
    if (th1.live - th0.live != block || th2.live != th0.live) {
      ++mismatches;
      ADD_FAILURE() << n << " bytes: block " << block << ", counted " << th1.live - th0.live
                    << ", left " << th2.live - th0.live << " after the sized delete";
    }
  }
}

// Objects the compiler and the library allocate and free for themselves
// (sized deletes through std::allocator, deleting destructors, arrays with a
// length cookie) leave the live figure where it was.
TEST(AllocExactTest, LibraryAndCompilerPairsBalance) {
  struct Base {
    virtual ~Base() = default;
  };
  struct Derived : Base {
    char payload[333] = {};
  };
  struct WithDestructor {
    ~WithDestructor() { Keep(this); }
    uint64_t v = 0;
  };
  const ThreadAlloc th0 = ThreadAllocNow();
  const AllocTotals t0 = ReadAllocTotals();
  {
    std::vector<std::string> texts;
    for (int i = 0; i < 300; ++i) texts.emplace_back(static_cast<size_t>(i * 7), 'x');
    texts.shrink_to_fit();
    Base* b = new Derived;  // freed through the base: the dynamic type's size
    Keep(b);
    delete b;
    auto* a = new WithDestructor[17];  // the cookie is part of the sized delete[]
    Keep(a);
    delete[] a;
  }
  const ThreadAlloc th1 = ThreadAllocNow();
  const AllocTotals t1 = ReadAllocTotals();
  EXPECT_EQ(th1.live, th0.live);
  EXPECT_GT(t1.allocations, t0.allocations + 300);
  EXPECT_EQ(t1.LiveBytes(), t0.LiveBytes());
}

// A block allocated on one thread and freed on another: the first thread's
// figure rises by the block's size, the second's falls by the same, and the
// process totals see both, whichever form frees it.
TEST(AllocExactTest, BlocksFreedOnAnotherThread) {
  struct Block {
    void* p;
    size_t n;
    int64_t size;
  };
  for (Release release : {Release::kPlain, Release::kSized, Release::kNothrow}) {
    SCOPED_TRACE(static_cast<int>(release));
    std::vector<Block> blocks;
    blocks.reserve(std::size(kSizes) * 4);
    int64_t allocated_here = 0;
    int64_t freed_there = 0;
    int64_t sum = 0;

    const AllocTotals t0 = ReadAllocTotals();
    std::thread producer([&] {
      ResetThreadAlloc();
      for (int round = 0; round < 4; ++round) {
        for (size_t n : kSizes) {
          void* p = ::operator new(n);
          blocks.push_back({p, n, static_cast<int64_t>(malloc_usable_size(p))});
        }
      }
      allocated_here = ThreadAllocNow().live;
    });
    producer.join();
    std::thread consumer([&] {
      ResetThreadAlloc();
      for (const Block& b : blocks) {
        switch (release) {
          case Release::kPlain:
            ::operator delete(b.p);
            break;
          case Release::kSized:
            ::operator delete(b.p, b.n);
            break;
          case Release::kNothrow:
            ::operator delete(b.p, std::nothrow);
            break;
        }
      }
      freed_there = ThreadAllocNow().live;
    });
    consumer.join();
    const AllocTotals t1 = ReadAllocTotals();

    for (const Block& b : blocks) sum += b.size;
    EXPECT_EQ(allocated_here, sum);
    EXPECT_EQ(freed_there, -sum);
    EXPECT_GE(static_cast<int64_t>(t1.allocated_bytes - t0.allocated_bytes), sum);
    EXPECT_GE(static_cast<int64_t>(t1.freed_bytes - t0.freed_bytes), sum);
    EXPECT_EQ(t1.allocations - t0.allocations, t1.frees - t0.frees)
        << "every block allocated in the window was freed in it";
    EXPECT_EQ(t1.LiveBytes(), t0.LiveBytes());
  }
}

}  // namespace
}  // namespace platform::process
