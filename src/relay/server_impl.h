// The HTTP front's server: its state, and what a connection carries from
// one request to the next. session, serve and route (server.cpp) read
// requests and answer them through the API (api.h) and the static site;
// listener.cpp accepts connections and places them on threads.
//
// Internal to the relay's front (it includes Beast).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/any_stream.h"
#include "base/context.h"
#include "relay/api.h"
#include "relay/front_rules.h"
#include "relay/http_io.h"
#include "relay/server.h"

namespace pellio::relay {

namespace ssl = asio::ssl;
using headerParser = http::request_parser<http::empty_body>;

// The peer's IP address, an IPv4-mapped IPv6 address turned into IPv4.
inline asio::ip::address remoteIP(const tcp::endpoint& peer) { return unmap(peer.address()); }

// A call that has passed every check of its request, carried with its
// connection to the computer's thread: the call waits for its answer there,
// and the connection stays there for the phone's next call.
struct pendingCall {
  phoneId who;
  link::Frame frame;
  bool keep = false;           // the request allowed the connection to stay open
  asio::any_io_executor home;  // the computer's
};

// The phone API's answer, or its call to be made on the computer's thread.
using apiAnswer = std::variant<stringResponse, pendingCall>;

// What a connection carries from one request to the next, also when it
// moves to another thread: unread input and whether a request was seen.
struct carryOver {
  beast::flat_buffer buf;
  bool first = true;
  int moves = 0;
  // The connection's own context (a child of the server's): each call's
  // context hangs below it, so calls do not all take the server context's
  // lock.
  ContextPtr conn;
  // Set while the connection moves with a call still to be made. Held
  // apart: a computer's socket keeps its Carry for as long as it lives.
  std::unique_ptr<pendingCall> call;
  // Whether this connection left its hint already: once is enough, and
  // kept-alive calls take no shared lock for it.
  bool hinted = false;
  // The connection's place among the open ones; given back with the Carry.
  std::shared_ptr<struct connectionSlot> slot;
};

// How serve ended: with an upgrade to the computer socket, with a move of the
// connection to `moveTo` (a computer's executor), or with neither (the
// connection is done).
struct serveEnd {
  upgradeRequest upgrade;
  std::unique_ptr<admission> place;  // with `upgrade`
  std::optional<asio::any_io_executor> moveTo;
};

// Closes a connection from outside (Stop) whatever shape it has now.
struct closeHook {
  std::mutex mu;
  std::function<void()> fn;
  void set(std::function<void()> f) {
    std::lock_guard lock(mu);
    fn = std::move(f);
  }
  void run() {
    std::lock_guard lock(mu);
    if (fn) fn();
  }
};

// One open connection's place, counted for its address and in all.
struct connectionSlot {
  std::shared_ptr<Server::Impl> impl;
  std::string key;  // its address key; empty when not counted per address
  ~connectionSlot();
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Options opts;
  std::shared_ptr<Hub> hub;
  ContextPtr root = Context::Root();  // cancelled by Stop

  std::shared_ptr<phoneApi> api;

  std::mutex listenMu;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;  // guarded by listenMu

  // Where the next connection from an address starts, with workers: on the
  // thread of the computer that this address's phone last called, so that a
  // phone opening a connection per call needs no hand-off between threads.
  // Each hint is taken once: another connection from the same address (a
  // computer's own socket, say) can follow at most one of them.
  std::mutex hintMu;
  std::map<asio::ip::address, asio::any_io_executor> hints;  // guarded by hintMu

  // Stops accepting and closes every open connection. Idempotent.
  void stop();

  // Open connections, by address key and in all, and the kept-alive ones
  // waiting for their next request, oldest first (by the order they began
  // to wait), which go first when descriptors run short.
  std::mutex connMu;
  std::map<std::string, size_t> connsByAddress;       // guarded by connMu
  size_t conns = 0;                                   // guarded by connMu
  std::map<uint64_t, std::weak_ptr<closeHook>> idle;  // guarded by connMu
  uint64_t idleSeq = 0;                               // guarded by connMu

  // A place for a new connection from `peer`, or null when it is refused:
  // its address has its limit of open connections, or the server its limit
  // and no connection waits idle to make room.
  std::shared_ptr<connectionSlot> admitConnection(const tcp::endpoint& peer,
                                                  const ListenOptions& lo);
  // Why the computer socket of `req` is refused, or nothing: then `out`
  // holds its places in the hub.
  std::optional<stringResponse> refuseSocket(const http::request<http::empty_body>& req,
                                             const tcp::endpoint& peer, outcome& out);

  // The address key a computer socket from `peer` is counted under.
  std::string socketSource(const http::request<http::empty_body>& req,
                           const tcp::endpoint& peer) const;

  // Closes up to `n` idle kept-alive connections, oldest first; how many.
  size_t closeIdle(size_t n);
  // While it lives, the connection that `closer` closes counts as idle.
  struct idleMark {
    Impl* impl;
    uint64_t seq;
    ~idleMark();
  };
  idleMark markIdle(std::shared_ptr<closeHook> closer);

  void rememberHome(const tcp::endpoint& peer, const std::string& id);
  std::optional<asio::any_io_executor> takeHint(const tcp::endpoint& peer);

  // `self` is this object: a connection winds down on its own thread after
  // Stop, possibly after the Server handle is gone, and must not outlive the
  // hub it calls into.
  awaitable<void> session(std::shared_ptr<Impl> self, std::shared_ptr<AnyStream> s,
                          tcp::endpoint peer, std::shared_ptr<const ListenOptions> lo,
                          carryOver carry);

  awaitable<serveEnd> serve(std::shared_ptr<AnyStream> s, tcp::endpoint peer,
                            const ListenOptions& lo, carryOver& carry,
                            std::shared_ptr<closeHook> closer);

  // The answer to one request whose header `hp` holds.
  awaitable<outcome> route(AnyStream& s, headerParser& hp, const tcp::endpoint& peer,
                           const ListenOptions& lo, carryOver& carry);

  void move(std::shared_ptr<AnyStream> s, tcp::endpoint peer,
            std::shared_ptr<const ListenOptions> lo, carryOver carry, asio::any_io_executor to);

  awaitable<void> socket(std::shared_ptr<AnyStream> s, upgradeRequest req,
                         std::shared_ptr<closeHook> closer, std::unique_ptr<admission> place);

  // The phone API. Sets `out.keep` and `out.bodyRead`, not its answer.
  awaitable<apiAnswer> serveApi(AnyStream& s, headerParser& hp, std::string_view method,
                                const tcp::endpoint& peer, const ListenOptions& lo,
                                carryOver& carry, outcome& out);

  // Forwards one checked call and answers with the computer's response.
  awaitable<stringResponse> call(AnyStream& s, const tcp::endpoint& peer, const ListenOptions& lo,
                                 phoneId who, link::Frame f, carryOver& carry);

  // Serves one accepted connection on its own executor.
  void spawn(tcp::socket sock, const tcp::endpoint& peer, std::shared_ptr<const ListenOptions> lo,
             std::shared_ptr<ssl::context> tls, std::shared_ptr<connectionSlot> slot);

  // `self` as for session: held from the call on, since the coroutine starts later.
  awaitable<void> accept(std::shared_ptr<Impl> self, std::shared_ptr<tcp::acceptor> acc,
                         asio::any_io_executor ex, std::shared_ptr<const ListenOptions> lo,
                         std::shared_ptr<ssl::context> tls);
};

}  // namespace pellio::relay
