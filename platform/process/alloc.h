// Allocation counting: every byte handed out by the global operator new (all
// of its forms) and every byte given back through operator delete, counted
// per thread and summed when read.
//
// The counting lives in the platform_alloc library, which replaces the global
// operator new and delete; every binary that links platform_process links it
// (and is made to keep it, see CMakeLists.txt). Under the address sanitizer
// the sanitizer's own operator new stays in place, so that it keeps checking
// new/delete pairs, and the same counters are fed from its allocation hooks
// (which then also see malloc and its kin, and report requested sizes).
//
// Cost: the allocating thread updates counters of its own with plain stores
// (no shared atomic, no lock); a reader sums the threads under a lock. A
// thread's counts are folded into a process total when it exits.
//
// Sizes are what the allocator really reserved for the block, so a block
// counts the same when allocated and freed whichever delete form (sized or
// not) frees it. They are asked of the block (malloc_usable_size), or, where
// the allocator has a size-class table that gives the same figure from the
// requested size alone (tcmalloc's nallocx), read from it for operator new
// and the sized deletes, which spares a lookup of the block.
#pragma once

#include <cstdint>

namespace platform::process {

// Process-wide counts since start (plus what exited threads counted).
struct AllocTotals {
  uint64_t allocated_bytes = 0;  // never decreases
  uint64_t freed_bytes = 0;      // never decreases
  uint64_t allocations = 0;
  uint64_t frees = 0;

  // Bytes counted as allocated and not yet freed.
  uint64_t LiveBytes() const {
    return allocated_bytes > freed_bytes ? allocated_bytes - freed_bytes : 0;
  }
};

// True when allocations are counted. False only under the address
// sanitizer when it refused the hooks (it holds a handful); every figure
// below then stays zero.
bool AllocCountingActive();

// True when block sizes come from the allocator's size classes (tcmalloc
// serving malloc) for operator new and the sized deletes; false when every
// block is asked (the C library's malloc, or under the address sanitizer).
bool AllocSizesFromSizeClasses();

// Sums the counts of every thread. Safe from any thread; each field read
// later is never below the same field read earlier.
AllocTotals ReadAllocTotals();

// This thread's bytes allocated minus bytes freed since the last
// ResetThreadAlloc() (or since the thread started), and the highest value
// that difference reached since then. Freeing on this thread memory that
// another thread allocated lowers this thread's figure: measure work that
// allocates and frees on one thread.
struct ThreadAlloc {
  int64_t live = 0;
  int64_t peak = 0;
};
ThreadAlloc ThreadAllocNow();
// Starts a new measurement on this thread: live and peak count from zero.
void ResetThreadAlloc();

}  // namespace platform::process
