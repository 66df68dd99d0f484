// A bounded multi-producer, multi-consumer queue whose waits can be combined
// with a time-out and a context's cancellation: the building block for "wait
// for the first of a message, a time-out and a cancellation".
//
// Close() lets receivers drain what is buffered and then report
// QueueClosed(); senders fail at once after Close().
//
// Thread safety: every member may be called from any thread, and waiting
// coroutines may run on any executor.
#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"

namespace pellio {

template <class T>
class Queue {
 public:
  // REQUIRES: capacity >= 1.
  explicit Queue(size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Adds `item` if there is room; never waits. False when full or closed.
  bool TrySend(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    wakeOne(receivers_);
    return true;
  }

  // Takes an item if one is buffered; never waits.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    wakeOne(senders_);
    return item;
  }

  // Waits for room, then adds `item`. Fails with the context's error, or with
  // QueueClosed() once the queue is closed.
  awaitable<Status> Send(ContextPtr ctx, T item) {
    for (;;) {
      auto waker = co_await makeWaker();
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return Fail(QueueClosed());
        if (items_.size() < capacity_) {
          items_.push_back(std::move(item));
          wakeOne(receivers_);
          co_return Ok();
        }
        if (auto e = ctx->Err()) co_return Fail(*e);
        senders_.push_back(waker);
      }
      auto st = co_await park(ctx, waker, std::nullopt);
      forget(senders_, waker);
      if (!st) co_return st;
    }
  }

  // Waits for an item for at most `timeout` (none: no limit). Errors:
  // TimedOut(), the context's error, QueueClosed() once closed and drained.
  // A buffered item is returned even when the context is already done.
  awaitable<Result<T>> Receive(ContextPtr ctx,
                               std::optional<Clock::duration> timeout = std::nullopt) {
    std::optional<Clock::time_point> until;
    if (timeout) until = Clock::now() + *timeout;
    for (;;) {
      auto waker = co_await makeWaker();
      {
        std::lock_guard lock(mu_);
        if (!items_.empty()) {
          T item = std::move(items_.front());
          items_.pop_front();
          wakeOne(senders_);
          co_return item;
        }
        if (closed_) co_return Fail(QueueClosed());
        if (auto e = ctx->Err()) co_return Fail(*e);
        if (until && Clock::now() >= *until) co_return Fail(TimedOut());
        receivers_.push_back(waker);
      }
      auto st = co_await park(ctx, waker, until);
      forget(receivers_, waker);
      if (!st && st.error().Is(TimedOut())) {
        // One last look: an item may have arrived just as the time ran out.
        if (auto item = TryReceive()) co_return std::move(*item);
        co_return Fail(st.error());
      }
    }
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& w : receivers_) Fire(*w);
    for (auto& w : senders_) Fire(*w);
  }

  // Closed, whether or not items remain buffered.
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  using wakerPtr = std::shared_ptr<Waker>;

  static awaitable<wakerPtr> makeWaker() {
    co_return std::make_shared<Waker>(co_await asio::this_coro::executor, 1);
  }

  // Sleeps until woken, the deadline, or the context's end. Only the time-out
  // is reported as an error; everything else makes the caller look again.
  static awaitable<Status> park(const ContextPtr& ctx, const wakerPtr& waker,
                                std::optional<Clock::time_point> until) {
    using asio::experimental::awaitable_operators::operator||;
    auto sub = ctx->OnDone([waker] { Fire(*waker); });
    if (!until) {
      co_await waker->async_receive(asio::as_tuple(asio::use_awaitable));
      co_return Ok();
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, *until);
    auto r = co_await (waker->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) co_return Fail(TimedOut());
    co_return Ok();
  }

  // REQUIRES: mu_ held.
  static void wakeOne(std::list<wakerPtr>& waiters) {
    if (!waiters.empty()) {
      Fire(*waiters.front());
      waiters.pop_front();
    }
  }

  void forget(std::list<wakerPtr>& waiters, const wakerPtr& w) {
    std::lock_guard lock(mu_);
    waiters.remove(w);
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;            // guarded by mu_
  bool closed_ = false;            // guarded by mu_
  std::list<wakerPtr> receivers_;  // guarded by mu_
  std::list<wakerPtr> senders_;    // guarded by mu_
};

}  // namespace pellio
