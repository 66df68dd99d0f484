#include <malloc.h>

#include "platform/memory.h"
#include "platform/wide_windows.h"

namespace pellio::platform {

// The Windows heap serves every thread from one heap already.
void LimitAllocatorPools(int) {}

// The Windows heap already gives large blocks memory of their own and keeps
// no growing threshold.
void SteadyAllocatorThresholds() {}

// Large pages need a privilege that a user's program does not hold.
void PreferLargePages(void*, size_t) {}

void ReleaseIdleMemory() {
  _heapmin();
  HeapCompact(GetProcessHeap(), 0);
}

}  // namespace pellio::platform
