// A set of single-threaded io_contexts, each run by a thread of its own.
//
// A server spreads its connections over them: everything one connection
// does then stays on one thread, and work crosses threads only where two
// connections meet (a phone's call and its computer's socket). With one
// io_context shared by many threads, every hand-off between coroutines can
// wake another thread instead.
//
// Thread safety: Executors(), size() and Ended() may be called from any thread;
// construction, Release, Stop and the destructor from the owner only.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/asio.h"

namespace pellio {

class Pool {
 public:
  // Starts `threads` threads (at least one), each running its own context,
  // kept running until Release or Stop.
  explicit Pool(size_t threads);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Stops and joins.
  ~Pool();

  std::vector<asio::any_io_executor> Executors() const;
  size_t size() const { return contexts_.size(); }

  // Lets each thread end once its context has no more work.
  void Release();
  // Whether every thread has ended (after Release: all work is done).
  bool Ended() const { return running_.load() == 0; }
  // Ends every context at once, work or not, and joins the threads.
  void Stop();

 private:
  using guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<std::optional<guard>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> running_{0};
};

}  // namespace pellio
