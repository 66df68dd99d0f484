// The process's own memory footprint: how the allocator keeps its pools and
// when freed heap goes back to the system.
//
// A connector idles for hours between phone requests. Start-up (option
// parsing, the state file, the Codex bridge's handshake) and bursts of
// requests free heap that the allocator would otherwise keep resident; these
// calls let the program hand it back.
//
// Thread safety: LimitAllocatorPools() and SteadyAllocatorThresholds() must
// run before the program starts a second thread. ReleaseIdleMemory() may run
// on any thread.
#pragma once

#include <cstddef>

namespace pellio::platform {

// Caps the allocator at `pools` separate pools. Each thread that allocates
// otherwise gets a pool of its own, which keeps its freed memory resident;
// an I/O-bound program gains nothing from them.
void LimitAllocatorPools(int pools);

// Fixes where the allocator draws the line between the heap and blocks of
// their own, and how much free heap it keeps at hand, instead of letting it
// move them as the program runs. Large buffers (a held upload) then always
// get memory of their own, which goes back to the system the moment they are
// freed, and the small buffers of each request are reused rather than given
// back and faulted in again on every call.
void SteadyAllocatorThresholds();

// Returns the allocator's free heap pages to the system. Memory in use is
// untouched.
void ReleaseIdleMemory();

// Asks the system to back the pages wholly inside [`start`, `start` +
// `bytes`) with large pages where it can: a buffer that is filled from one
// end to the other then takes a few page faults instead of one per 4 KiB.
// Only a hint; what the memory holds is unchanged, and nothing fails.
void PreferLargePages(void* start, size_t bytes);

}  // namespace pellio::platform
