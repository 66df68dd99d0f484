/*
 * Reads the descriptor limits and writes back a higher soft one.
 */
#include "platform/limits.h"

#include <sys/resource.h>

namespace pellio::platform {

uint64_t RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // lim changes only on success, so a refusal returns the old soft limit.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace pellio::platform
