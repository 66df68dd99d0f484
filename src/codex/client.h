// The Codex bridge: what the phone may ask of the computer's Codex.
//
// A Client owns the connection to one Codex app-server child (a Channel) for
// the connector's whole life. Every phone request enters through Handle,
// which checks the request's members against its operation, bounds the work
// by a time limit and serves it: listing and reading conversations, the
// project choices, and the grant checks that decide whether the phone may
// write into a conversation's directory; starting, sending into and stopping
// turns; and the approvals Codex asks for while a turn runs, each checked
// before the phone sees it and again before the answer goes to Codex.
//
// The grant model has three modes, fixed at New:
//   browse-only  no projects and not following Codex: list and read only;
//   follow       the directories Codex itself trusts, the direct chat and,
//                once switched on, the desktop directory;
//   project      the configured project roots (and below), the direct chat.
//
// Every grant is computed afresh from the file system (and, in follow mode,
// from Codex's configuration) and never cached beyond one request; whoever
// acts on a grant re-checks it with `authorized` or `current` right before.
//
// Ownership: shared (New returns a shared_ptr). The Client owns its Caller.
// The app-server's notifications and requests reach the Client from the
// channel's reader (New wires them); they update the runs and answer Codex.
//
// Thread safety: Handle may run on any number of tasks at once, together
// with the reader; EnableWindowsDesktop may be called from any thread.
#pragma once

#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "codex/appserver.h"
#include "codex/attachment.h"
#include "codex/channel.h"
#include "codex/runs.h"
#include "codex/trust.h"
#include "codex/upload.h"
#include "platform/files.h"
#include "rpc/records.h"

namespace pellio::codex {

// What the bridge needs of its app-server connection. The Channel serves it
// in the connector; tests and benchmarks give canned answers.
//
// Thread safety: implementations must accept concurrent calls.
class Caller {
 public:
  virtual ~Caller() = default;
  // One request and its answer, with the error mapping of the Channel:
  // errUnavailable(), errNotAnswered(), errUnprocessed(), ...
  virtual awaitable<Result<json::value>> call(ContextPtr ctx, std::string method,
                                              json::object params) = 0;
  // Queues a one-way message (answers to the app-server's own requests).
  virtual awaitable<Status> write(ContextPtr ctx, json::object message) = 0;
  // The connection has ended for good.
  virtual bool ended() const = 0;
  // Ends the connection and waits until the child is gone.
  virtual awaitable<void> Close() = 0;
  // Ends the connection without waiting (a child that takes no answer is
  // given up on).
  virtual void abandon() = 0;
};

// The outcome of a grant check. When `granted` is false the other two are
// empty.
struct grant {
  std::string path;                      // the resolved directory
  std::optional<platform::FileId> info;  // its identity when checked
  bool granted = false;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{25};
  static constexpr std::chrono::seconds kListWait{3};
  static constexpr std::chrono::milliseconds kListFirstDelay{35};
  static constexpr std::chrono::milliseconds kListMaxDelay{300};

  // Injectable settings (tests use temporary folders and short waits).
  struct Options {
    pseudoDirs dirs = pseudoDirs::fromSystem();
    Channel::Options channel;
    Clock::duration requestTimeout = kRequestTimeout;
    Clock::duration listWait = kListWait;
    Clock::duration listFirstDelay = kListFirstDelay;
    Clock::duration listMaxDelay = kListMaxDelay;
  };

  // Builds the bridge: checks and resolves `projects` (exclusive with
  // `follow`), starts the app-server child and completes its handshake.
  // Errors: errInvalidRequest() for follow with projects, the errors of
  // checkRoots, errUnavailable() when Codex cannot be started, the handshake's.
  static awaitable<Result<std::shared_ptr<Client>>> New(asio::any_io_executor ex, ContextPtr ctx,
                                                        std::vector<std::string> projects,
                                                        bool follow);
  static awaitable<Result<std::shared_ptr<Client>>> New(asio::any_io_executor ex, ContextPtr ctx,
                                                        std::vector<std::string> projects,
                                                        bool follow, Options options);
  // The same checks over an existing connection (tests, benchmarks). The
  // caller routes the app-server's notifications and requests itself.
  static Result<std::shared_ptr<Client>> withCaller(asio::any_io_executor ex,
                                                    std::shared_ptr<Caller> caller,
                                                    std::vector<std::string> projects, bool follow,
                                                    Options options);

  // Serves one phone request. Never fails: every refusal is a response with
  // "error" set.
  awaitable<rpc::Response> Handle(ContextPtr ctx, rpc::Request req);

  // Switches the desktop choice on for the rest of this run. Only in follow
  // mode (true); otherwise false and nothing changes.
  bool EnableWindowsDesktop();

  // Ends the bridge and returns once the child has exited (or been killed).
  // Safe to call more than once.
  awaitable<void> Close();

 private:
  friend struct clientTesting;  // the bridge's own tests (tests/codex)

  // How long an answer to one of Codex's own requests may wait for room in
  // the channel's queue before the bridge gives up on the child.
  static constexpr std::chrono::seconds kReplyQueueTimeout{1};
  // How long the phone's decision may wait for room in that queue.
  static constexpr std::chrono::seconds kDecisionQueueTimeout{2};

  Client(asio::any_io_executor ex, std::shared_ptr<Caller> caller, std::vector<project> projects,
         bool follow, Options options);
  static std::shared_ptr<Client> make(asio::any_io_executor ex, std::shared_ptr<Caller> caller,
                                      std::vector<project> projects, bool follow, Options options);

  bool browseOnly() const { return !follow_ && projects_.empty(); }
  bool desktopOn() const { return desktopEnabled_.load() && follow_ && projects_.empty(); }
  const pseudoDirs& dirs() const { return options_.dirs; }
  awaitable<Result<json::value>> call(ContextPtr ctx, std::string method, json::object params);
  // The refusal of a "projects" or "create" request before any work, if any.
  std::optional<std::string_view> choiceRefusal(const rpc::Request& req) const;
  awaitable<rpc::Response> serveProjects(ContextPtr ctx);

  // Grants (grants.cpp).
  awaitable<Result<trustConfig>> readTrust(ContextPtr ctx);
  awaitable<grant> conversationGrant(ContextPtr ctx, std::string_view cwd);
  awaitable<grant> workspaceGrant(ContextPtr ctx, std::string_view cwd);
  grant desktopGrant(bool create);
  grant directGrant(bool create);
  awaitable<bool> authorized(ContextPtr ctx, std::string_view path,
                             std::optional<platform::FileId> info);
  awaitable<Result<std::vector<rpc::Project>>> projectChoices(ContextPtr ctx);

  // Listing and reading (history.cpp).
  struct found {
    bool archived = false;
    thread t;
  };
  rpc::Thread summary(bool archived, const thread& t);
  awaitable<rpc::Response> list(ContextPtr ctx, const rpc::Request& req);
  awaitable<Result<found>> lookup(ContextPtr ctx, std::string_view id);
  awaitable<void> waitUntilListed(ContextPtr ctx, std::string_view id);
  awaitable<Result<turn>> latest(ContextPtr ctx, std::string_view id);
  awaitable<rpc::Response> read(ContextPtr ctx, const rpc::Request& req);
  // One pass of lookup over the ordinary or the archived conversations.
  enum class seen { kFound, kHidden, kAbsent };
  // What "thread/read" said of the wanted id, asked at most once per lookup.
  struct readHint {
    bool asked = false;
    std::optional<thread> t;  // nothing: Codex does not know the id
  };
  awaitable<Result<seen>> lookupPass(ContextPtr ctx, std::string_view id, bool archived,
                                     readHint* hint, thread* out);
  awaitable<Result<seen>> pageFor(ContextPtr ctx, std::string_view id, bool archived,
                                  const std::string& cwd, thread* out);

  // Turns (turns.cpp).
  awaitable<rpc::Response> create(ContextPtr ctx, std::optional<upload> up, rpc::Request req);
  awaitable<rpc::Response> start(ContextPtr ctx, std::optional<upload> up, rpc::Request req);
  awaitable<rpc::Response> stop(ContextPtr ctx, rpc::Request req);
  awaitable<Result<grant>> createGrant(ContextPtr ctx, std::string project);
  json::object threadOptions(std::string_view cwd) const;
  std::string resumeProblem(std::string_view id, std::string_view cwd, const resumed& r) const;
  struct turnRequest {
    std::string thread;
    std::string text;
    std::optional<upload> up;
    resumed res;
    grant g;
    turn previous;
  };
  awaitable<rpc::Response> beginTurn(ContextPtr ctx, std::shared_ptr<run> r, turnRequest t);
  Result<json::array> turnInput(const turnRequest& t);

  // Events and approvals (events.cpp, approvals.cpp). notify and request
  // run on the channel's reader, one message at a time.
  void notify(std::string_view method, const std::optional<json::value>& params);
  awaitable<void> request(json::value id, std::string method, std::optional<json::value> params);
  bool record(const json::value& id, std::string_view method, const event& e);
  awaitable<rpc::Response> decide(ContextPtr ctx, rpc::Request req);
  awaitable<bool> stillValid(ContextPtr ctx, const project& g, const approval& a);
  // Queues one answer to the app-server within `limit`.
  awaitable<Status> answer(json::object message, Clock::duration limit);

  asio::any_io_executor ex_;
  std::shared_ptr<Caller> caller_;
  const std::vector<project> projects_;
  const bool follow_;
  std::atomic<bool> desktopEnabled_{false};
  const Options options_;
  runs runs_;  // the turns the phone drives, with the bridge's lock
  // Files from the phone, and the copies made of them for Codex. Both go
  // with the client (see Close).
  uploadStore uploads_;
  attachmentCache attachments_;
};

}  // namespace pellio::codex
