// The relay hub: pairing tickets, the table of online computers and the
// forwarding of sealed phone calls to them.
//
// Computers keep one WebSocket each (seen here through the Beast-free
// `Socket` interface, implemented by the HTTP front); phones make short HTTP
// calls that the front turns into claim/list/forget/call. The hub matches
// requests and responses by request ID and never opens a sealed box: it
// does not know the session keys and cannot derive them.
//
// Thread safety: every member of Hub may be called from any thread and any
// executor. The lock `mu` guards the registry, `online`, `pending` and
// `attempts`: shared for the look-ups every call makes, exclusive for
// changes. Each companion's own `mu` guards its `waiting` map, so calls to
// different computers do not contend. Neither is held while writing to a
// socket or waiting, and the two are never held together.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "link/frame.h"
#include "relay/store.h"

namespace pellio::relay {

using namespace std::chrono_literals;

// Every limit the hub counts in time or in slots. The defaults are the
// product's; tests shorten them.
struct Timing {
  Clock::duration firstFrame = 10s;    // a new socket's first frame
  Clock::duration pingEvery = 20s;     // keep-alive pings on computer sockets
  Clock::duration pingWait = 10s;      // wait for the pong
  Clock::duration write = 5s;          // each frame written to a computer
  Clock::duration callWait = 40s;      // a phone call waiting for its response
  Clock::duration ticketLife = 180s;   // a pairing code, until it is claimed
  Clock::duration confirmWait = 120s;  // from the claim frame to "confirm"
  Clock::duration claimWindow = 60s;   // rate windows (per phone, per address)
  size_t maxSockets = 4096;            // open computer sockets
  // The clock of ticket expiry and rate windows; Clock::now when empty.
  std::function<Clock::time_point()> now;
};

inline constexpr size_t kFirstFrameMaxBytes = 2048;
inline constexpr size_t kReadyFrameMaxBytes = 3 * 1024 * 1024;
inline constexpr size_t kMaxPendingTickets = 256;
inline constexpr size_t kMaxDevicesPerPhone = 16;
inline constexpr int kClaimsPerPhoneWindow = 8;
inline constexpr size_t kPhonesSweepAbove = 8192;
inline constexpr size_t kMaxTrackedPhones = 16384;
inline constexpr size_t kMaxCallsPerSocket = 8;
inline constexpr size_t kMinBoxBytes = 40;
inline constexpr size_t kMaxBoxBytes = 65536;
// The largest message a computer reads: a request that encodes larger (its
// box written with characters the encoding escapes) would end the
// computer's connection, and every other call waiting on it.
inline constexpr size_t kMaxRequestMessageBytes = 66 * 1024;

// A computer socket as the hub sees it. The HTTP front implements it over a
// WebSocket. Reads happen on the connection's own executor, so a response
// reaches the waiting call without passing through another task; writes are
// queued and sent in order by the socket, so a phone's request is handed
// over without waiting for its turn to write.
//
// Thread safety: Send, Write, KeepAlive, SetReadLimit and Close may be called
// from any thread. Read only from the connection's own executor (the one the
// hub's connect runs on), and one at a time.
class Socket {
 public:
  virtual ~Socket() = default;
  // Queues `message` (an encoded frame: its JSON and a line feed) as one
  // text message and returns at once. A message not written within
  // `timeout` of being queued, or a write that fails, closes the socket: the
  // caller learns of it from the end of the socket's handler.
  // Once `wanted` has expired, the message is dropped unwritten if it is
  // still queued: whoever sent it has stopped waiting for its answer, and a
  // computer that reads slowly must not make the hub hold every request that
  // phones gave up on.
  virtual void Send(std::string message, Clock::duration timeout,
                    std::weak_ptr<const void> wanted) = 0;
  // As Send, then waits until the message is written or has failed.
  virtual awaitable<Status> Write(const link::Frame& f, Clock::duration timeout) = 0;
  // The next frame from the computer. With a `timeout`, running out of time
  // closes the socket. A message that is not a frame closes the socket with
  // 1007, an oversized one with 1009; every failure is final.
  virtual awaitable<Result<link::Frame>> Read(
      std::optional<Clock::duration> timeout = std::nullopt) = 0;
  // Starts the keep-alive: after each `every` a ping, whose pong must come
  // within `wait` or the socket closes. Ends with the socket.
  virtual void KeepAlive(Clock::duration every, Clock::duration wait) = 0;
  // Largest message accepted from now on.
  virtual void SetReadLimit(size_t bytes) = 0;
  // Closes the connection at once, without a close handshake. Idempotent.
  virtual void Close() = 0;
  // The executor the socket's work runs on.
  virtual asio::any_io_executor executor() const = 0;
};

// One accepted computer socket.
struct companion {
  std::shared_ptr<Socket> ws;
  std::string id;       // device ID from the first frame
  std::string session;  // session ID from the first frame
  ContextPtr done;      // cancelled when the socket's handler ends
  std::mutex mu;
  // Calls waiting for a response, by request ID. Guarded by mu.
  std::map<std::string, std::shared_ptr<Queue<link::Frame>>> waiting;
};

// One entry of a phone's device list. JSON keys in this order:
// id, os, name, online, session (left out when empty).
struct summary {
  std::string ID;
  std::string OS;
  std::string Name;
  bool Online = false;
  std::string Session;
};

// A fixed-window counter.
struct limiter {
  Clock::time_point start{};
  int count = 0;
};

// What a phone's bearer token tells the hub.
struct phoneId {
  int64_t owner = 0;  // 1 .. 2^52
  std::string phone;  // SHA-256 hex of the whole token
};

// The fixed prefix of a phone's bearer token.
inline constexpr std::string_view kTokenPrefix = "pl2_";

// Accepts exactly "Bearer " + kTokenPrefix + 64 lowercase hex characters.
std::optional<phoneId> identify(std::string_view authorization);

// An HTTP status and the frame that goes with it.
struct reply {
  int status = 0;
  link::Frame frame;
};

class Hub {
 public:
  // Loads the registry at `store`; its errors are returned unchanged.
  static Result<std::shared_ptr<Hub>> New(const std::string& store, Timing timing = {});

  struct Private {};
  Hub(Private, registry reg, Timing timing);

  // LAN direct mode: the one device ID served. Set before serving.
  void setLocalID(std::string id) { localID_ = std::move(id); }
  const std::string& localID() const { return localID_; }
  const Timing& timing() const { return timing_; }

  // A slot of the socket semaphore, without waiting; false when all taken.
  bool takeSocket();
  void freeSocket();

  // Runs one accepted computer socket from its first frame to its end:
  // identification or pairing, "ready", then the responses. Returns when the
  // socket is done with; the caller then cancels `ctx`, closes `ws` (which
  // ends its pings) and frees the socket slot. `ctx` ends a pairing's waits.
  // REQUIRES: runs on `ws`'s executor (its reads happen here).
  awaitable<void> connect(ContextPtr ctx, std::shared_ptr<Socket> ws);

  // A phone claims a pairing code.
  reply claim(const phoneId& who, const link::Frame& f);
  // The summaries of the phone's computers (empty when none).
  std::vector<summary> list(const phoneId& who);
  // The phone removes one of its computers; an HTTP status.
  awaitable<int> forget(ContextPtr ctx, phoneId who, std::string id);
  // Forwards a phone's sealed request and waits for the computer's response.
  // `ctx` is the phone's request: its end answers 504.
  awaitable<reply> call(ContextPtr ctx, phoneId who, link::Frame f);

  // For tests and the front: whether `id` is registered.
  bool registered(const std::string& id);
  // The executor of `id`'s ready socket, if it is online; the front moves a
  // phone's connection there so that its calls stay on one thread.
  std::optional<asio::any_io_executor> homeOf(const std::string& id);

 private:
  struct ticket {
    device dev;
    std::string key;
    Clock::time_point until;
    // Carries the phone's claim (and, from the pairing's reader, the computer's
    // next frame) to the waiting handshake. Room for both, so neither waits.
    struct event {
      bool fromPhone = false;
      bool closed = false;  // the computer's socket ended
      link::Frame frame;
    };
    std::shared_ptr<Queue<event>> claim;
  };

  Clock::time_point now() const;
  // REQUIRES: mu held.
  bool canBind(int64_t owner, std::string_view phone) const;
  std::optional<std::pair<std::string, std::shared_ptr<ticket>>> reserve(const link::Frame& f);
  awaitable<bool> handshake(ContextPtr ctx, std::shared_ptr<companion> c, const link::Frame& pair);
  void dropTicket(const std::string& code);
  awaitable<void> serveReady(std::shared_ptr<companion> c, int64_t owner);
  void deliver(const std::shared_ptr<companion>& c, link::Frame&& f);
  // REQUIRES: mu held, shared at least. The registered device `id` if it belongs to `who`
  // (and is the local ID when one is set).
  const device* ownDevice(const phoneId& who, const std::string& id) const;
  // REQUIRES: mu held, shared at least. The devices registered with `owner`
  // as their owner number, in ID order (the phone's own check is the caller's).
  std::vector<const device*> ownerDevices(int64_t owner) const;

  const Timing timing_;
  std::string localID_;
  std::atomic<size_t> sockets_{0};

  std::shared_mutex mu_;
  registry registry_;  // guarded by mu_
  // (owner, device ID) of every registered device, so that what one phone
  // asks for never walks the whole registry under the lock.
  std::set<std::pair<int64_t, std::string>> byOwner_;         // guarded by mu_
  std::map<std::string, std::shared_ptr<companion>> online_;  // guarded by mu_
  std::map<std::string, std::shared_ptr<ticket>> pending_;    // guarded by mu_
  std::map<std::string, limiter> attempts_;                   // guarded by mu_
};

}  // namespace pellio::relay
