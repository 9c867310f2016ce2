// Giving memory back to the system after a burst: the allocator keeps what
// was freed for later use (tcmalloc keeps its free pages indefinitely), so a
// process that once held much would go on holding it.
#pragma once

namespace platform::process {

// Returns the allocator's free memory to the system: tcmalloc's free pages
// when it serves malloc, the C library's unused heap tops and pages
// otherwise. Costs time in proportion to what is free; call it after a
// burst, not per request. Safe from any thread.
void ReleaseFreeMemory();

}  // namespace platform::process
