#include "base/context.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>

namespace pellio {

using namespace asio::experimental::awaitable_operators;

ContextPtr Context::Root() {
  auto c = std::make_shared<Context>(privateTag{});
  c->self_ = c;
  return c;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  auto c = Root();
  c->deadline_ = parent->deadline_;
  link(c, parent);
  return c;
}

void Context::link(const ContextPtr& c, const ContextPtr& parent) {
  c->parent_ = parent;
  std::weak_ptr<Context> weak = c;
  std::weak_ptr<Context> weak_parent = parent;
  // From here on another thread may cancel `c` through its parent: every
  // member that cancelWith reads must be set before this.
  c->parentSub_ = parent->OnDone([weak, weak_parent] {
    auto child = weak.lock();
    auto p = weak_parent.lock();
    if (child && p) {
      if (auto e = p->Err()) child->cancelWith(*e);
    }
  });
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, asio::any_io_executor ex,
                                Clock::duration timeout) {
  auto when = Clock::now() + timeout;
  // The parent expires first anyway.
  if (parent->deadline_ && *parent->deadline_ <= when) return WithCancel(parent);
  auto c = Root();
  c->deadline_ = when;
  // The wait and the cancels (from cancelWith and the destructor, on any
  // thread) all run on one strand: `ex` may be run by several threads, and a
  // timer is not safe for concurrent use.
  auto strand = asio::make_strand(ex);
  c->timer_ = std::make_shared<asio::steady_timer>(strand, when);
  std::weak_ptr<Context> weak = c;
  asio::dispatch(strand, [t = c->timer_, weak] {
    t->async_wait([weak](boost::system::error_code ec) {
      if (ec) return;  // cancelled: the context finished first
      if (auto child = weak.lock()) child->cancelWith(errDeadlineExceeded());
    });
  });
  link(c, parent);
  return c;
}

Context::~Context() {
  if (timer_) {
    // The timer may be waiting on another thread's executor; cancel it there.
    auto t = timer_;
    asio::post(t->get_executor(), [t] { t->cancel(); });
  }
}

void Context::cancelWith(const Error& cause) {
  std::map<uint64_t, std::function<void()>> waiters;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = cause;
    waiters.swap(waiters_);
  }
  for (auto& [id, fn] : waiters) fn();
  if (timer_) {
    auto t = timer_;
    asio::post(t->get_executor(), [t] { t->cancel(); });
  }
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return err_.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

Context::Subscription Context::OnDone(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      uint64_t id = nextID_++;
      waiters_.emplace(id, std::move(fn));
      return Subscription(self_, id);
    }
  }
  fn();
  return Subscription();
}

void Context::unsubscribe(uint64_t id) {
  std::lock_guard lock(mu_);
  waiters_.erase(id);
}

Context::Subscription::Subscription(Subscription&& o) noexcept
    : ctx_(std::move(o.ctx_)), id_(std::exchange(o.id_, 0)) {}

Context::Subscription& Context::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    if (auto c = ctx_.lock(); c && id_ != 0) c->unsubscribe(id_);
    ctx_ = std::move(o.ctx_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Subscription::~Subscription() {
  if (auto c = ctx_.lock(); c && id_ != 0) c->unsubscribe(id_);
}

awaitable<void> Context::Wait() {
  auto ex = co_await asio::this_coro::executor;
  auto waker = std::make_shared<Waker>(ex, 1);
  auto sub = OnDone([waker] { Fire(*waker); });
  co_await waker->async_receive(asio::as_tuple(asio::use_awaitable));
}

awaitable<Status> Sleep(ContextPtr ctx, Clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  auto waker = std::make_shared<Waker>(ex, 1);
  auto sub = ctx->OnDone([waker] { Fire(*waker); });
  co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
            waker->async_receive(asio::as_tuple(asio::use_awaitable)));
  if (auto e = ctx->Err()) co_return Fail(*e);
  co_return Ok();
}

}  // namespace pellio
