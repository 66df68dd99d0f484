#include "base/pool.h"

#include <algorithm>

namespace pellio {

// Each context serves one thread only, so Asio may skip the locking that
// a shared context needs for handlers posted from its own thread.
constexpr int kOneThread = 1;

Pool::Pool(size_t threads) {
  size_t n = std::max<size_t>(threads, 1);
  for (size_t i = 0; i < n; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(kOneThread));
    guards_.emplace_back(asio::make_work_guard(*contexts_.back()));
  }
  running_ = contexts_.size();
  for (auto& c : contexts_) {
    threads_.emplace_back([this, ctx = c.get()] {
      ctx->run();
      running_.fetch_sub(1);
    });
  }
}

Pool::~Pool() { Stop(); }

std::vector<asio::any_io_executor> Pool::Executors() const {
  std::vector<asio::any_io_executor> out;
  for (const auto& c : contexts_) out.push_back(c->get_executor());
  return out;
}

void Pool::Release() {
  for (auto& g : guards_) g.reset();
}

void Pool::Stop() {
  Release();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace pellio
