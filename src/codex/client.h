// The Codex bridge: what the phone may ask of the computer's Codex.
//
// A Client owns the connection to one Codex app-server child (a Channel) for
// the connector's whole life. Every phone request enters through Handle,
// which checks the request's members against its operation, bounds the work
// by a time limit and serves it: listing and reading conversations, the
// project choices, and the grant checks that decide whether the phone may
// write into a conversation's directory.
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
// Thread safety: Handle may run on any number of tasks at once;
// EnableWindowsDesktop may be called from any thread. Close is called once.
#pragma once

#include <atomic>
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
#include "codex/channel.h"
#include "codex/trust.h"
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
  // Unavailable(), NotAnswered(), Unprocessed(), ...
  virtual awaitable<Result<json::value>> call(ContextPtr ctx, std::string method,
                                              json::object params) = 0;
  // Queues a one-way message (answers to the app-server's own requests).
  virtual awaitable<Status> write(ContextPtr ctx, json::object message) = 0;
  // The connection has ended for good.
  virtual bool ended() const = 0;
  // Ends the connection and waits until the child is gone.
  virtual awaitable<void> Close() = 0;
};

// The outcome of a grant check. When `granted` is false the other two are
// empty.
struct grant {
  std::string path;                      // the resolved directory
  std::optional<platform::FileId> info;  // its identity when checked
  bool granted = false;
};

// An approval the phone has not answered yet. The record the phone sees and
// the turn it belongs to; the later approval handling adds what it needs.
struct approval {
  std::string turn;
  rpc::Approval record;
};

// One conversation with a turn being started or running. Every field is
// guarded by the Client's `mu`.
struct run {
  static constexpr size_t kMaxRecent = 6;
  static constexpr size_t kMaxRecentTextBytes = 2048;

  project grant;     // the granted directory of this turn
  std::string cwd;   // the same directory's path
  std::string turn;  // the turn id, once known
  bool starting = false;
  bool committed = false;  // Codex accepted the turn
  bool stopping = false;
  bool chatOnly = false;
  bool local = false;
  bool desktop = false;
  std::map<std::string, approval> pending;             // by approval id
  std::map<std::string, std::vector<change>> changes;  // by item id
  std::vector<rpc::Message> recent;                    // oldest first

  // Keeps `it` among the recent action (and, with includeProgress, progress)
  // messages so "read" can show a running command before Codex lists it.
  // REQUIRES: the Client's mu held.
  void remember(bool includeProgress, const item& it);
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{25};
  static constexpr std::chrono::seconds kListWait{3};
  static constexpr std::chrono::milliseconds kListFirstDelay{35};
  static constexpr std::chrono::milliseconds kListMaxDelay{300};
  // How long an answer to one of Codex's own requests may wait for room in
  // the channel's queue before the bridge gives up on the child.
  static constexpr std::chrono::seconds kReplyQueueTimeout{1};

  // Injectable settings (tests use temporary folders and short waits).
  struct Options {
    pseudoDirs dirs = pseudoDirs::FromSystem();
    Channel::Options channel;
    Clock::duration request_timeout = kRequestTimeout;
    Clock::duration list_wait = kListWait;
    Clock::duration list_first_delay = kListFirstDelay;
    Clock::duration list_max_delay = kListMaxDelay;
  };

  // Builds the bridge: checks and resolves `projects` (exclusive with
  // `follow`), starts the app-server child and completes its handshake.
  // Errors: InvalidRequest() for follow with projects, the errors of
  // checkRoots, Unavailable() when Codex cannot be started, the handshake's.
  static awaitable<Result<std::shared_ptr<Client>>> New(asio::any_io_executor ex, ContextPtr ctx,
                                                        std::vector<std::string> projects,
                                                        bool follow);
  static awaitable<Result<std::shared_ptr<Client>>> New(asio::any_io_executor ex, ContextPtr ctx,
                                                        std::vector<std::string> projects,
                                                        bool follow, Options options);
  // The same checks over an existing connection (tests, benchmarks).
  static Result<std::shared_ptr<Client>> WithCaller(asio::any_io_executor ex,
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

  // ---- Used by the bridge's operations (and tests) ----------------------

  bool browseOnly() const { return !follow_ && projects_.empty(); }
  bool desktopOn() const { return desktopEnabled_.load() && follow_ && projects_.empty(); }
  const pseudoDirs& dirs() const { return options_.dirs; }

  // Grants (grants.cpp).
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

  // The conversations being run and the read-only turns; guarded by mu_.
  // Exposed so the turn handling can register runs.
  std::mutex& mu() { return mu_; }
  std::map<std::string, std::shared_ptr<run>>& active() { return active_; }  // REQUIRES: mu()
  std::map<std::string, std::string>& chatTurns() { return chatTurns_; }     // REQUIRES: mu()

  Caller& caller() { return *caller_; }

 private:
  struct Private {};

 public:
  Client(Private, asio::any_io_executor ex, std::shared_ptr<Caller> caller,
         std::vector<project> projects, bool follow, Options options);

 private:
  awaitable<Result<json::value>> call(ContextPtr ctx, std::string method, json::object params);
  awaitable<Result<trustConfig>> readTrust(ContextPtr ctx);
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
  awaitable<rpc::Response> serveProjects(ContextPtr ctx, const rpc::Request& req, bool create);

  asio::any_io_executor ex_;
  std::shared_ptr<Caller> caller_;
  const std::vector<project> projects_;
  const bool follow_;
  std::atomic<bool> desktopEnabled_{false};
  const Options options_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<run>> active_;  // guarded by mu_
  std::map<std::string, std::string> chatTurns_;        // guarded by mu_
};

}  // namespace pellio::codex
