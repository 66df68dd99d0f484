// The receive window's internals, reached by name from its own tests.
#pragma once

#include <cstddef>

#include "endpoint/window.h"

namespace pellio::endpoint {

struct windowTesting {
  // Number of remembered request IDs. REQUIRES: same task as Window::Receive().
  static size_t seen(const Window& w) { return w.seen_.size(); }
};

}  // namespace pellio::endpoint
