#include "platform/memory.h"

#include <malloc.h>

namespace pellio::platform {

void LimitAllocatorPools(int pools) { ::mallopt(M_ARENA_MAX, pools); }

void ReleaseIdleMemory() { ::malloc_trim(0); }

}  // namespace pellio::platform
