// Test helpers for the bridge without a child process: a Caller that answers
// from a table of canned results, and a way to run a coroutine to its end.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "codex/client.h"

namespace pellio::codex::fixture {

// Answers each method from `answers`; a method without an entry fails with
// errUnprocessed(). Every call is recorded with its parameters.
class FakeCaller final : public Caller {
 public:
  using Answer = std::function<Result<json::value>(const json::object& params)>;

  void On(const std::string& method, Answer a) {
    std::lock_guard lock(mu_);
    answers_[method] = std::move(a);
  }
  // A fixed JSON answer.
  void OnJson(const std::string& method, std::string_view json_text) {
    json::value v = json::parse(json_text);
    On(method, [v](const json::object&) -> Result<json::value> { return v; });
  }
  void OnError(const std::string& method, const Error& e) {
    On(method, [e](const json::object&) -> Result<json::value> { return Fail(e); });
  }

  struct Seen {
    std::string method;
    json::object params;
  };
  std::vector<Seen> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> Methods() {
    std::vector<std::string> out;
    for (auto& c : Calls()) out.push_back(c.method);
    return out;
  }
  void SetEnded(bool e) { ended_ = e; }

  awaitable<Result<json::value>> call(ContextPtr ctx, std::string method,
                                      json::object params) override {
    Answer a;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({method, params});
      auto it = answers_.find(method);
      if (it != answers_.end()) a = it->second;
    }
    if (ended_) co_return Fail(errUnavailable());
    if (ctx->Done()) co_return Fail(errNotAnswered());
    if (!a) co_return Fail(errUnprocessed());
    co_return a(params);
  }
  // Every queued message is recorded; with SetWriteFails the queue refuses.
  awaitable<Status> write(ContextPtr, json::object message) override {
    std::lock_guard lock(mu_);
    if (write_fails_) co_return Fail(errNotAnswered());
    writes_.push_back(std::move(message));
    co_return Ok();
  }
  std::vector<json::object> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  void SetWriteFails(bool f) {
    std::lock_guard lock(mu_);
    write_fails_ = f;
  }
  bool ended() const override { return ended_; }
  awaitable<void> Close() override {
    ended_ = true;
    co_return;
  }
  void abandon() override { ended_ = true; }

 private:
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<Seen> calls_;
  std::vector<json::object> writes_;
  bool write_fails_ = false;
  std::atomic<bool> ended_{false};
};

// An io_context served by two threads for the life of the object.
class Loop {
 public:
  Loop() : guard_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Loop() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor ex() { return io_.get_executor(); }
  template <class T>
  T Run(awaitable<T> a) {
    return asio::co_spawn(io_, std::move(a), asio::use_future).get();
  }
  void Run(awaitable<void> a) { asio::co_spawn(io_, std::move(a), asio::use_future).get(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace pellio::codex::fixture
