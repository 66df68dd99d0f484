// A scripted hub for the relay session's tests: a WebSocket server on
// 127.0.0.1 that hands every accepted computer socket to a test's script, plus
// the phone's half of the secure link (sealing requests, opening responses).
//
// Thread safety: everything runs on the one io_context thread of the test.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "companion/state.h"
#include "endpoint/keys.h"
#include "link/frame.h"
#include "rpc/records.h"

namespace pellio::companion::fixture {

// One accepted computer socket, seen from the hub.
class HubConn {
 public:
  virtual ~HubConn() = default;
  // The next frame; fails when the socket closes or a message is not a frame.
  // Pings of the computer are answered only while a Read() is pending.
  virtual awaitable<Result<link::Frame>> Read() = 0;
  virtual awaitable<Status> Write(const link::Frame& f) = 0;
  // Writes `text` as one text message, frame or not.
  virtual awaitable<Status> WriteText(std::string text) = 0;
  // Sends nothing more (a TCP half-close) but keeps reading possible, so that
  // the script can wait for the computer's own close with WaitGone().
  virtual void HalfClose() = 0;
  // Reads until the computer closes the socket.
  virtual awaitable<void> WaitGone() = 0;
  // Writes `bytes` to the socket as they stand, behind the WebSocket's back
  // (a hand-made frame).
  virtual awaitable<Status> WriteRaw(std::string bytes) = 0;
  // Reads the socket's bytes as they stand until the computer closes or
  // half-closes it. The WebSocket never sees them, so nothing is answered
  // and the hub keeps its own side open.
  virtual awaitable<void> DrainRaw() = 0;
  // Closes with a close frame of status `code` and `reason`, and waits for
  // the computer's answering close.
  virtual awaitable<void> CloseWith(uint16_t code, std::string reason) = 0;
  virtual void Close() = 0;
};

// What the hub does with the N-th (from 1) HTTP request it accepts.
enum class Admission { kUpgrade, kDrop, kRedirect };

class FakeHub {
 public:
  using Script = std::function<awaitable<void>(int index, HubConn& conn)>;
  using Admit = std::function<Admission(int index)>;

  // Listens on 127.0.0.1 at a free port; serves until destroyed.
  FakeHub(asio::any_io_executor ex, Script script, Admit admit = {});
  ~FakeHub();

  // "http://127.0.0.1:<port>".
  std::string origin() const;
  // HTTP requests accepted so far.
  int accepted() const;
  // Whether any request so far carried an Origin header.
  bool sawOrigin() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A steady clock that moves `step` forward on every reading, so that the gap
// between two readings is known without waiting.
class FakeClock {
 public:
  Clock::time_point Now() { return base_ + Clock::duration(offset_.fetch_add(step_.load())); }
  void SetStep(Clock::duration d) { step_ = d.count(); }

 private:
  const Clock::time_point base_ = Clock::now();
  std::atomic<Clock::rep> offset_{0};
  std::atomic<Clock::rep> step_{0};
};

// The phone's side of a pairing, as the hub script plays it.
struct Phone {
  endpoint::Keys keys;
  std::string check;    // the check code the phone would show
  std::string id;       // the computer's device ID
  std::string session;  // the computer connection's session ID
  int64_t owner = 0;
};

// Answers a "pair" frame as hub and phone: a fresh key pair, the keys and the
// check code derived from the computer's key, and the "claim" frame to send.
struct ClaimPlan {
  Phone phone;
  link::Frame claim;
};
Result<ClaimPlan> PlanClaim(const link::Frame& pair, int64_t owner);

// A sealed "request" frame of the phone for `req`, with request ID `rid`.
link::Frame SealRequest(const Phone& p, const rpc::Request& req, const std::string& rid);
// The same for raw plaintext.
link::Frame SealPlain(const Phone& p, std::string_view plaintext, const std::string& rid);
// The response sealed in `f`, opened with the phone's keys.
Result<rpc::Response> OpenResponse(const Phone& p, const link::Frame& f);

// A valid paired state for a hub at `origin`, owner `owner`, with keys.
state PairedState(const std::string& origin, int64_t owner);
// The same record before pairing (no owner, no keys).
state UnpairedState(const std::string& origin);

}  // namespace pellio::companion::fixture
