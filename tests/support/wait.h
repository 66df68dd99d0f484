// Waiting in tests. A test waits for the event it checks; the only time
// limit is a hang guard, far beyond what a slow, sanitized machine that runs
// other tests at the same time needs, so that it ends a broken test and never
// judges a working one.
#pragma once

#include <chrono>
#include <thread>

namespace pellio::test {

// How long a test waits for something that must happen before it calls the
// code broken.
inline constexpr std::chrono::seconds kHangGuard{120};
// How often a polled condition is looked at again.
inline constexpr std::chrono::milliseconds kPollInterval{10};

// Polls `done` until it holds or `guard` has passed; returns its last value.
template <class F>
bool Eventually(F&& done, std::chrono::steady_clock::duration guard = kHangGuard) {
  const auto until = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

}  // namespace pellio::test
