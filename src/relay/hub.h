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
// changes. The registry file is written outside `mu`, under a lock of its
// own that keeps the saves in order. Each computer's own `mu` guards its `waiting` map, so calls
// to different computers do not contend. Neither is held while writing to a socket or waiting, and
// the two are never held together.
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

// Every limit the hub counts in time or in slots. The defaults are the
// product's; tests shorten them.
struct hubTiming {
  Clock::duration firstFrame = std::chrono::seconds(10);    // a new socket's first frame
  Clock::duration pingEvery = std::chrono::seconds(20);     // keep-alive pings on computer sockets
  Clock::duration pingWait = std::chrono::seconds(10);      // wait for the pong
  Clock::duration write = std::chrono::seconds(5);          // each frame written to a computer
  Clock::duration callWait = std::chrono::seconds(40);      // a phone call waiting for its response
  Clock::duration ticketLife = std::chrono::seconds(180);   // a pairing code, until it is claimed
  Clock::duration confirmWait = std::chrono::seconds(120);  // from the claim frame to "confirm"
  Clock::duration claimWindow = std::chrono::seconds(60);   // rate windows (per phone, per address)
  size_t maxSockets = 4096;                                 // open computer sockets
  // Computer sockets of one address (IPv6 by its /64) that have not sent
  // their first frame: a client that opens sockets and says nothing must
  // not hold every slot while the first-frame time runs.
  size_t maxSilentPerAddress = 16;
  // Pending pairing tickets of one address: its share of kMaxPendingTickets,
  // so one client cannot close pairing for everyone.
  size_t maxTicketsPerAddress = 8;
  // Devices in the registry, all phones together: it is rewritten whole on
  // every change.
  size_t maxDevices = 16384;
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

// A computer socket as the hub sees it. The HTTP front implements it over a
// WebSocket. Reads happen on the connection's own executor, so a response
// reaches the waiting call without passing through another task; writes are
// queued and sent in order by the socket, so a phone's request is handed
// over without waiting for its turn to write.
//
// Thread safety: send, write, keepAlive, setReadLimit and close may be called
// from any thread; `read` only from the connection's own executor (the one the
// hub's connect runs on), and one at a time.
class computerSocket {
 public:
  virtual ~computerSocket() = default;
  // Queues `message` (an encoded frame: its JSON and a line feed) as one
  // text message and returns at once. A message not written within
  // `timeout` of being queued, or a write that fails, closes the socket: the
  // caller learns of it from the end of the socket's handler.
  // Once `wanted` has expired, the message is dropped unwritten if it is
  // still queued: whoever sent it has stopped waiting for its answer, and a
  // computer that reads slowly must not make the hub hold every request that
  // phones gave up on.
  virtual void send(std::string message, Clock::duration timeout,
                    std::weak_ptr<const void> wanted) = 0;
  // As send, then waits until the message is written or has failed.
  virtual awaitable<Status> write(const link::Frame& f, Clock::duration timeout) = 0;
  // The next frame from the computer. With a `timeout`, running out of time
  // closes the socket. A message that is not a frame closes the socket with
  // 1007, an oversized one with 1009; every failure is final.
  virtual awaitable<Result<link::Frame>> read(
      std::optional<Clock::duration> timeout = std::nullopt) = 0;
  // Starts the keep-alive: after each `every` a ping, whose pong must come
  // within `wait` or the socket closes. Ends with the socket.
  virtual void keepAlive(Clock::duration every, Clock::duration wait) = 0;
  // Largest message accepted from now on.
  virtual void setReadLimit(size_t bytes) = 0;
  // Closes the connection at once, without a close handshake. Idempotent.
  virtual void close() = 0;
  // Tells the computer why it is turned away (a close frame with code 1013,
  // "try again later", and `reason`, at most 123 bytes) and waits until
  // that is written or has failed; the socket is closed afterwards.
  virtual awaitable<void> refuse(std::string reason) = 0;
  // The executor the socket's work runs on.
  virtual asio::any_io_executor executor() const = 0;
};

// One accepted computer socket.
struct computer {
  std::shared_ptr<computerSocket> ws;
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

class Hub;

// A computer socket's places in the hub: one of the socket slots and, until
// its first frame, one of its address's places among the sockets not yet
// heard from. Both are given back when it is dropped.
// REQUIRES: dropped before its hub.
class admission {
 public:
  admission(const admission&) = delete;
  admission& operator=(const admission&) = delete;
  ~admission();
  // The key of the computer's address (see addressKey).
  const std::string& from() const { return from_; }

 private:
  friend class Hub;
  admission(Hub* hub, std::string from) : hub_(hub), from_(std::move(from)) {}
  // The first frame has come: the address's place is given back.
  void heard();
  Hub* hub_;
  std::string from_;
  bool heard_ = false;
};

// "中继上等待配对的电脑太多，请稍后再试"
const Error& errTicketsFull();
// "来自同一地址的配对请求太多，请稍后再试"
const Error& errAddressTickets();
// "中继的设备记录已满，无法配对新电脑"
const Error& errRegistryFull();
// No socket slot is free (503).
const Error& errSocketsFull();
// The address holds its share of silent sockets (429).
const Error& errAddressSockets();

class Hub {
 public:
  // Loads the registry at `store`; its errors are returned unchanged.
  static Result<std::shared_ptr<Hub>> New(const std::string& store, hubTiming timing = {});

  // Only New makes a Hub: the token cannot be named outside the class.
 private:
  struct privateTag {
    explicit privateTag() = default;
  };

 public:
  Hub(privateTag, registry reg, hubTiming timing);

  // LAN direct mode: the one device ID served. Set before serving.
  void setLocalID(std::string id) { localID_ = std::move(id); }
  const std::string& localID() const { return localID_; }
  const hubTiming& timing() const { return timing_; }

  // Places for a new computer socket from the address key `from`, without
  // waiting: errSocketsFull() when every slot is taken, errAddressSockets()
  // when the address has its share of sockets that have not spoken yet.
  Result<std::unique_ptr<admission>> admit(std::string from);

  // Runs one accepted computer socket from its first frame to its end:
  // identification or pairing, "ready", then the responses. Returns when the
  // socket is done with; the caller then cancels `ctx`, closes `ws` (which
  // ends its pings) and drops `place`. `ctx` ends a pairing's waits.
  // REQUIRES: runs on `ws`'s executor (its reads happen here).
  awaitable<void> connect(ContextPtr ctx, std::shared_ptr<computerSocket> ws, admission& place);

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
  friend class admission;

  struct ticket {
    device dev;
    std::string from;  // the computer's address key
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
  // A pairing code and its ticket; an error of its own when the computer is
  // to be told why not (the hub or its address is busy, the registry full),
  // a plain one otherwise.
  Result<std::pair<std::string, std::shared_ptr<ticket>>> reserve(const link::Frame& f,
                                                                  const std::string& from);
  awaitable<bool> handshake(ContextPtr ctx, std::shared_ptr<computer> c, const link::Frame& pair,
                            const std::string& from);
  void dropTicket(const std::string& code);
  // Registers `d` once the registry file holds it; false when it may not be
  // bound (any more) or the save failed.
  bool bindDevice(const device& d);
  // Removes the phone's device `id` once the file no longer holds it; an
  // online socket of it is handed out in `gone`. errNotOwn() for a device
  // that is not the phone's; a failed save keeps the device.
  Status revokeDevice(const phoneId& who, const std::string& id, std::shared_ptr<computer>& gone);
  awaitable<void> serveReady(std::shared_ptr<computer> c, int64_t owner);
  void deliver(const std::shared_ptr<computer>& c, link::Frame&& f);
  // REQUIRES: mu held, shared at least. The registered device `id` if it belongs to `who`
  // (and is the local ID when one is set).
  const device* ownDevice(const phoneId& who, const std::string& id) const;
  // REQUIRES: mu held, shared at least. The devices registered with `owner`
  // as their owner number, in ID order (the phone's own check is the caller's).
  std::vector<const device*> ownerDevices(int64_t owner) const;

  const hubTiming timing_;
  std::string localID_;
  std::atomic<size_t> sockets_{0};
  std::mutex silentMu_;
  std::map<std::string, size_t> silent_;  // guarded by silentMu_: sockets not yet heard, by address

  // Orders the changes of the registry, each with its save: held from the
  // check of a change through the write of the file, never together with
  // a wait. mu_ is taken inside it, and only briefly.
  std::mutex saveMu_;
  std::shared_mutex mu_;
  registry registry_;  // guarded by mu_; changed under saveMu_ as well
  // (owner, device ID) of every registered device, so that what one phone
  // asks for never walks the whole registry under the lock.
  std::set<std::pair<int64_t, std::string>> byOwner_;        // guarded by mu_
  std::map<std::string, std::shared_ptr<computer>> online_;  // guarded by mu_
  std::map<std::string, std::shared_ptr<ticket>> pending_;   // guarded by mu_
  std::map<std::string, limiter> attempts_;                  // guarded by mu_
};

}  // namespace pellio::relay
