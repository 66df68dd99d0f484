// The JSON-RPC channel to the Codex app-server child.
//
// One Channel owns one `codex app-server` child for its whole life and talks
// to it over the child's standard input and output, one JSON object per line.
// `call` sends a request and waits for its answer; `write` queues a one-way
// message. A background reader routes every incoming line: answers to the
// waiting call, notifications and the app-server's own requests to the
// Handlers.
//
// The channel has its own context, a child of the one given to start. When it
// ends (Close, the child's output ended, a line too long, a failed write, or
// the parent's cancellation) the child's input is closed, the child is killed
// if it has not exited kKillGrace later, and every call and write fails with
// errUnavailable(). A channel is never restarted.
//
// The app-server's own error texts never leave this file: every failure is one
// of the fixed errors below.
//
// Ownership: shared; the background tasks keep it alive until they end.
// Thread safety: call, write, ended, Close and setHandlers may be used from
// any thread and any number of coroutines at once.
#pragma once

#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/queue.h"

namespace pellio::platform {
class Process;
}

namespace pellio::codex {

// The shared failures of the bridge, created once.
const Error& errUnavailable();  // "无法连接电脑上的 Codex，请检查安装或重启连接器"
const Error& errNotAnswered();  // "电脑上的 Codex 未及时响应，请刷新会话确认进度"
const Error& errUnprocessed();  // "Codex 未能处理请求，请检查电脑上的会话和 Codex 版本"
const Error& errInvalidRequest();  // "请求无效，请刷新后重试"
const Error& errResumeBusy();      // another process holds the conversation
const Error& errResumeFailed();    // "thread/resume" failed for another reason

// One incoming line, decoded. Members are matched without regard to letter
// case; a member whose value is null is present (holding null).
// The values share one memory arena per line, which lives as long as any
// value from it: to keep a piece for long, copy it onto the default heap
// (json::value(v, json::storage_ptr())).
struct packet {
  std::optional<json::value> id;
  std::string method;
  std::optional<json::value> params;
  std::optional<json::value> result;
  std::optional<json::value> error;

  // The key an answer is filed under: the decimal text of an integer id,
  // else the id's JSON text (which never matches a call); empty when absent.
  std::string idKey() const;
};

// Decodes one line. Nothing when it is not a JSON object of that form.
std::optional<packet> decodePacket(std::string_view line);

// What the reader does with messages that are not answers. Both run on the
// reader, so the next line is read only after they finish: they must not wait
// for an answer from the app-server (a `write` is fine). Unset: ignored.
struct handlerSet {
  std::function<awaitable<void>(packet)> notify;   // "method" without "id"
  std::function<awaitable<void>(packet)> request;  // "method" with "id"
};

// The 17 fixed arguments that follow the program (and its leading arguments).
const std::vector<std::string>& appServerArgs();

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  static constexpr size_t kSendQueueLines = 32;
  static constexpr size_t kFirstLineBufferBytes = 64 * 1024;
  static constexpr size_t kMaxLineBufferBytes = 64 * 1024 * 1024;
  static constexpr std::chrono::seconds kKillGrace{3};
  static constexpr std::chrono::seconds kHandshakeTimeout{20};

  struct Options {
    // The program to run; empty: the first executable "codex" on PATH.
    // A program that is (a link to) a ".js" file is run by the first
    // "node" on PATH.
    std::filesystem::path program;
    std::vector<std::string> leadingArgs;  // before appServerArgs()
    std::vector<std::string> args = appServerArgs();
    handlerSet handlers;
    // "NAME=value" entries over the inherited environment; tests only.
    std::vector<std::string> envOverrides;
    // Injectable for tests.
    Clock::duration killGrace = kKillGrace;
    Clock::duration handshakeTimeout = kHandshakeTimeout;
    size_t firstLineBufferBytes = kFirstLineBufferBytes;
    size_t maxLineBufferBytes = kMaxLineBufferBytes;
  };

  // Finds and starts the child, starts the reader, writer and waiter, and
  // completes the initialize handshake. On a failed handshake the channel is
  // closed and the handshake's error returned. errUnavailable() when the program
  // cannot be found or started.
  static awaitable<Result<std::shared_ptr<Channel>>> start(asio::any_io_executor ex,
                                                           ContextPtr parent, Options options);

  // start() without the handshake (for peers that do not speak it).
  static Result<std::shared_ptr<Channel>> spawn(asio::any_io_executor ex, ContextPtr parent,
                                                Options options);
  // "initialize" then "initialized", under options.handshakeTimeout.
  awaitable<Status> initialize();

  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Sends {"id", "method", "params"} and waits for the answer. On success
  // returns the "result" value (null when the app-server answered null).
  // Errors: errUnavailable() when the channel ends, errNotAnswered() when `ctx`
  // ends first, errResumeBusy()/errResumeFailed() for an error answer to
  // "thread/resume", errUnprocessed() for any other error answer or an answer
  // with neither result nor error, errInvalidRequest() when params cannot be
  // encoded.
  awaitable<Result<json::value>> call(ContextPtr ctx, std::string method, json::object params);

  // Queues one message (members written in ascending name order) without
  // waiting for an answer. Success means only that it was queued.
  awaitable<Status> write(ContextPtr ctx, json::object message);

  // The channel's own context: done once the channel has ended.
  const ContextPtr& context() const { return ctx_; }
  bool ended() const { return ctx_->Done(); }

  // Ends the channel and waits until the reader has ended and the child has
  // exited or been killed. Safe to call more than once.
  awaitable<void> Close();
  // Completes once the child has been waited for (without ending anything).
  awaitable<void> done();

  // Replaces the handlers; messages read afterwards use the new ones.
  void setHandlers(handlerSet h);

  // Routes one line (what the reader does for every line). Public for tests
  // and benchmarks.
  awaitable<void> receive(std::string_view line);

 private:
  struct privateTag {};

 public:
  Channel(privateTag, asio::any_io_executor ex, ContextPtr ctx, Options options);

 private:
  using replySlot = Queue<packet>;

  awaitable<void> run();   // reader, then the child waiter, then `done`
  awaitable<void> pump();  // reads lines until the end
  awaitable<void> writer();
  awaitable<void> waitChild();
  Status enqueue(std::string line);
  void shut();  // ends ctx_ and closes the pipes once

  asio::any_io_executor ex_;
  ContextPtr ctx_;
  Options options_;
  std::unique_ptr<platform::Process> proc_;
  Queue<std::string> sendQ_{kSendQueueLines};
  Queue<int> done_{1};  // closed once the child was waited for
  Context::Subscription shutSub_;
  std::atomic<bool> pipesClosed_{false};

  std::mutex mu_;
  uint64_t nextID_ = 0;                                        // guarded by mu_
  std::map<std::string, std::shared_ptr<replySlot>> pending_;  // guarded by mu_
  std::shared_ptr<const handlerSet> handlers_;                 // guarded by mu_
};

}  // namespace pellio::codex
