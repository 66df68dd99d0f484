// Cancellation contexts: a tree of "this work is no longer wanted" signals with
// optional deadlines, in the manner of request-scoped contexts.
//
// A context is cancelled once, with a cause (errCanceled() or
// errDeadlineExceeded()), and cancelling it cancels all of its children. Work
// observes cancellation by polling Done(), by awaiting Wait(), or by racing
// Wait() (or a Waker fired from OnDone) against its own operation.
//
// Ownership: contexts are shared (ContextPtr). A child keeps its parent alive;
// a parent does not keep its children alive.
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/asio.h"
#include "base/error.h"

namespace pellio {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context {
 public:
  // A root context: cancelled only by an explicit Cancel().
  static ContextPtr Root();
  // A child cancelled together with `parent` (with the parent's cause).
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A child that is also cancelled with errDeadlineExceeded() once `timeout` has
  // passed. The deadline timer runs on `ex`. A parent deadline that is earlier
  // stays in force.
  static ContextPtr WithTimeout(const ContextPtr& parent, asio::any_io_executor ex,
                                Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void Cancel() { cancelWith(errCanceled()); }
  // First call wins; later calls are ignored.
  void cancelWith(const Error& cause);

  bool Done() const;
  // The cause once Done(), else nothing.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Unregisters its callback when destroyed.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept;
    Subscription& operator=(Subscription&& o) noexcept;
    ~Subscription();

   private:
    friend class Context;
    Subscription(std::weak_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
    std::weak_ptr<Context> ctx_;
    uint64_t id_ = 0;
  };

  // Runs `fn` once when the context is done: at once (on this thread) if it
  // already is, else on the thread that cancels it. `fn` must not block and
  // must own (not borrow) whatever it touches, since it may run while the
  // subscriber is being destroyed.
  [[nodiscard]] Subscription OnDone(std::function<void()> fn);

  // Completes when the context is done (or when this wait itself is cancelled,
  // e.g. as the losing side of a race).
  awaitable<void> Wait();

 private:
  struct privateTag {};

 public:
  explicit Context(privateTag) {}

 private:
  void unsubscribe(uint64_t id);
  // Makes `c` a child of `parent`. REQUIRES: `c` is fully built.
  static void link(const ContextPtr& c, const ContextPtr& parent);

  std::weak_ptr<Context> self_;
  ContextPtr parent_;  // keeps the parent alive while this child lives
  Subscription parentSub_;
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<asio::steady_timer> timer_;

  mutable std::mutex mu_;
  std::optional<Error> err_;                           // guarded by mu_
  uint64_t nextID_ = 1;                                // guarded by mu_
  std::map<uint64_t, std::function<void()>> waiters_;  // guarded by mu_
};

// Waits for `d`; returns the context's error if it is cancelled first.
awaitable<Status> Sleep(ContextPtr ctx, Clock::duration d);

}  // namespace pellio
