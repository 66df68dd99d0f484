// The attachment cache's internals, reached by name from its own tests.
#pragma once

#include <mutex>
#include <string>

#include "codex/attachment.h"

namespace pellio::codex {

struct attachmentCacheTesting {
  // The folder made so far (empty before the first save).
  static std::string dir(const attachmentCache& c) {
    std::lock_guard lock(c.mu_);
    return c.dir_;
  }
};

}  // namespace pellio::codex
