// Only in the test program linked with tcmalloc, as the service programs are:
// the counting reads block sizes from tcmalloc's size classes (nallocx) for
// operator new and the sized deletes, and asks the block
// (malloc_usable_size) for the other forms. That is exact only while the two
// agree for every size a program may ask; this holds them to it.
#include <malloc.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "platform/process/alloc.h"

extern "C" size_t nallocx(size_t size, int flags) __attribute__((weak));

namespace platform::process {
namespace {

// Without this the tests below would pass on the C library's malloc while
// never reaching the size-class path.
TEST(AllocTcmallocTest, SizesComeFromTheSizeClasses) {
  ASSERT_NE(nallocx, nullptr) << "tcmalloc is not linked";
  EXPECT_TRUE(AllocSizesFromSizeClasses());
  EXPECT_TRUE(AllocCountingActive());
}

struct Mismatch {
  size_t n;
  size_t block;
  size_t size_class;
};

// nallocx(n) against the block malloc(n) really gives. Stops listing after a
// few mismatches, so that a broken table reads as a short report.
void Compare(size_t n, std::vector<Mismatch>& bad, std::vector<void*>* keep = nullptr) {
  void* p = std::malloc(n);
  ASSERT_NE(p, nullptr) << n;
  const size_t block = malloc_usable_size(p);
  const size_t size_class = nallocx(n, 0);
  if (block != size_class && bad.size() < 16) bad.push_back({n, block, size_class});
  if (keep) {
    keep->push_back(p);
  } else {
    std::free(p);
  }
}

void ExpectNone(const std::vector<Mismatch>& bad) {
  for (const Mismatch& m : bad) {
    ADD_FAILURE() << "malloc(" << m.n << ") gave a block of " << m.block << " bytes, nallocx says "
                  << m.size_class;
  }
}

// Every size through the small classes and well past the largest (256 KiB),
// then the page-sized path in steps that are no multiple of a page, up to
// 64 MiB.
TEST(AllocTcmallocTest, SizeClassIsTheBlockSizeForEverySize) {
  ASSERT_NE(nallocx, nullptr);
  std::vector<Mismatch> bad;
  for (size_t n = 0; n <= 300000; ++n) Compare(n, bad);
  for (size_t n = 300000; n <= (64u << 20); n += 4093) Compare(n, bad);
  ExpectNone(bad);
}

// The same while many blocks of mixed sizes stay allocated and are freed in
// random order, so the page heap splits and joins spans between the
// comparisons.
TEST(AllocTcmallocTest, SizeClassIsTheBlockSizeInAFragmentedHeap) {
  ASSERT_NE(nallocx, nullptr);
  std::mt19937_64 random(20261215);
  std::vector<Mismatch> bad;
  std::vector<void*> live;
  for (int i = 0; i < 100000; ++i) {
    const size_t n = random() % 2 ? random() % 4096 : random() % (3u << 20);
    Compare(n, bad, &live);
    if (live.size() > 400) {
      const size_t j = random() % live.size();
      std::free(live[j]);
      live[j] = live.back();
      live.pop_back();
    }
  }
  for (void* p : live) std::free(p);
  ExpectNone(bad);
}

}  // namespace
}  // namespace platform::process
