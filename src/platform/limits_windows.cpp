#include "platform/limits.h"

namespace pellio::platform {

// Windows sets no per-process cap on sockets or files like a soft
// descriptor limit; a process may hold up to 2^24 handles.
constexpr uint64_t kWindowsHandleLimit = uint64_t{1} << 24;

uint64_t RaiseOpenFileLimit() { return kWindowsHandleLimit; }

}  // namespace pellio::platform
