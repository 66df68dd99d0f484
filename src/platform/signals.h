// Interrupt and termination requests (Ctrl+C, Ctrl+\, SIGTERM, and the
// hang-up of a closed terminal) delivered as a callback on an executor, so
// the run can cancel its context and leave in order. A hang-up that the
// process was started with ignored (nohup) stays ignored.
//
// Thread safety: create and destroy on one thread; the callback runs on the
// given executor.
#pragma once

#include <functional>
#include <memory>

#include "base/asio.h"

namespace pellio::platform {

class InterruptWatch {
 public:
  // Calls `on_interrupt` on `ex` for each interrupt or termination request
  // while the watch lives.
  InterruptWatch(asio::any_io_executor ex, std::function<void()> on_interrupt);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pellio::platform
