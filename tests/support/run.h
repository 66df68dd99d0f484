// Running a coroutine to its end from a test's own thread.
#pragma once

#include <utility>

#include "base/asio.h"

namespace pellio::test {

// Runs `a` on an io_context of its own until it and everything it started
// have finished, and returns its result.
template <class T>
T RunSync(awaitable<T> a) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  return result.get();
}

}  // namespace pellio::test
