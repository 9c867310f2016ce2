#include "platform/process/memory.h"

#include <malloc.h>

// tcmalloc's, when the program was linked with it (see
// cmake/FastMalloc.cmake); null otherwise.
extern "C" void MallocExtension_ReleaseFreeMemory() __attribute__((weak));

namespace platform::process {

void ReleaseFreeMemory() {
  if (MallocExtension_ReleaseFreeMemory != nullptr) {
    MallocExtension_ReleaseFreeMemory();
    return;
  }
  malloc_trim(0);
}

}  // namespace platform::process
