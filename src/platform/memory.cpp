#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace pellio::platform {
namespace {

// Blocks from this size up are mapped on their own and unmapped on free.
// Left to itself the allocator raises this line to the size of the largest
// block freed so far (up to 32 MiB): after one 10 MiB upload, the next ones
// come from the heap, and their pages stay resident after they are freed.
// Every message of a call (a sealed 55 KB upload chunk, a conversation's
// page of items) stays well below it and is served from the heap.
constexpr size_t kSeparateBlockBytes = 256 * 1024;
// Free memory at the top of the heap kept for the next request. With the
// allocator's own 128 KiB, the buffers of every upload chunk were given back
// and faulted in again on each call; an idle connector still hands all of
// it back through ReleaseIdleMemory().
constexpr size_t kKeptFreeHeapBytes = 1024 * 1024;

}  // namespace

void LimitAllocatorPools(int pools) { ::mallopt(M_ARENA_MAX, pools); }

void SteadyAllocatorThresholds() {
  // Setting either value also stops the allocator from moving both.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kSeparateBlockBytes));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kKeptFreeHeapBytes));
}

void ReleaseIdleMemory() { ::malloc_trim(0); }

void PreferLargePages(void* start, size_t bytes) {
  static const auto kPageBytes = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // madvise takes whole pages: the range is narrowed to those inside it.
  const auto begin = reinterpret_cast<uintptr_t>(start);
  const uintptr_t first = (begin + kPageBytes - 1) / kPageBytes * kPageBytes;
  const uintptr_t last = (begin + bytes) / kPageBytes * kPageBytes;
  if (last <= first) return;
  // A refusal (no large pages on this system) leaves ordinary pages.
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace pellio::platform
