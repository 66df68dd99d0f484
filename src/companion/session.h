// The relay session: the connector's one WebSocket to a hub (the relay, or the
// connector's own hub in LAN direct mode). Over it the connector either pairs
// with a phone or announces itself as a paired computer; once the hub answers
// "ready" it serves sealed phone requests, at most a fixed number at a time,
// pings the hub, and reconnects with a growing delay when the link breaks.
//
// Ownership: one agent per run, owned by the run sequence, which also owns the
// console it borrows. Request tasks keep their own shares of what they use, so
// they may finish after their connection (or the run) has ended.
// Thread safety: run() (and connect()/pair()) must be driven by one task at a
// time; the agent's state changes only inside the pairing dialogue, before any
// request task exists.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "companion/dispatch.h"
#include "companion/state.h"
#include "link/frame.h"

namespace pellio::companion {

class console;
class wsConn;

// Timings and clocks of the session. The defaults are the program's; tests
// shorten them or replace the clocks so that nothing waits for real.
struct agentOptions {
  std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(15);  // opening the socket
  Clock::duration sendTimeout = std::chrono::seconds(8);                  // one written frame
  Clock::duration pingInterval = std::chrono::seconds(30);                // between heartbeat pings
  Clock::duration pongTimeout = std::chrono::seconds(10);                 // a ping's answer
  Clock::duration readyTimeout = std::chrono::seconds(15);   // "ready" after "hello" or "confirm"
  Clock::duration codeTimeout = std::chrono::seconds(15);    // "code" after "pair"
  Clock::duration claimTimeout = std::chrono::seconds(180);  // "claim" after the code is shown
  // A lost wait for the claim this late means the code expired.
  Clock::duration codeExpiredAfter = std::chrono::seconds(170);
  Clock::duration checkCodeTimeout = std::chrono::seconds(120);  // typing the check code
  Clock::duration firstDelay = std::chrono::seconds(1);          // reconnection back-off: first and
  Clock::duration maxDelay = std::chrono::seconds(30);           //   largest delay
  size_t maxMessageBytes = link::kMaxMessageBytes;               // largest incoming message
  size_t requestSlots = 8;                                       // requests handled at once
  int maxExpiredCodes = 2;                                       // expired codes replaced per run
  int maxRefusals = 10;                                          // hub refusals retried per run

  // The clock of the code-expiry rule.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // The reconnection wait; fails with the context's error when cancelled.
  std::function<awaitable<Status>(ContextPtr, Clock::duration)> sleep = Sleep;
  // Unix seconds for the freshness test of requests.
  std::function<int64_t()> unixNow = endpoint::SystemNowUnix;
  // Hands memory back while the link is quiet: called once a connection is
  // up, and again after requests have come and gone and none arrived for
  // `settleAfter`. Runs on the session's executor; none: nothing is called.
  std::function<void()> settle;
  Clock::duration settleAfter = std::chrono::seconds(30);
};

// Error values that the reconnect loop tells apart (by identity).
const Error& errConnectionLost();  // "连接中断" (the WebSocket client's, declared in wsclient.h)
const Error& errNoPairingRequest();  // the code expired unclaimed
const Error& errPairingExpired();
const Error& errPairingMismatch();
const Error& errRevoked();
// Ends of a pairing that are reported as they stand.
const Error& errPairingKey();  // the pairing key could not be made
const Error& errCheckCodeMismatch();
// LAN direct mode without the local hub's origin.
const Error& errNoLocalHub();
// The hub turned a pairing away for now, each with the hub's own reason as
// its text; retried a bounded number of times.
const Error& errRefusedTicketsFull();
const Error& errRefusedAddressTickets();
// The same with a reason the connector does not know, which is not shown:
// "中继暂时无法受理配对，请稍后再试".
const Error& errRefusedBusy();
// The hub has no room for another computer; not retried.
const Error& errRefusedRegistryFull();

// What the hub's close of `ws` says about a refused pairing: the refusal for
// a "try again later" close, nothing for any other end.
std::optional<Error> refusalOf(const wsConn& ws);

// The one answer to a request that finds every slot taken.
inline constexpr std::string_view kBusyAnswer = "电脑忙，请稍后重试";

using frameQueue = Queue<link::Frame>;

// The text from which the phone learns where and how to reach the hub, for the
// pairing code `code`: "<Server>#code=<code>", or in LAN direct mode
// "<Server>#sha256=<hex SHA-256 of the certificate DER>&code=<code>".
std::string connectionString(const state& s, std::string_view code);

// Opens the hub socket at `origin` + link::kConnectPath. Errors: errRedirectAnswer(),
// errConnectionLost().
awaitable<Result<std::shared_ptr<wsConn>>> dial(ContextPtr ctx, std::string_view origin,
                                                const agentOptions& opts);
// Writes `f` as one text message; any failure is errConnectionLost().
awaitable<Status> send(wsConn& ws, const link::Frame& f, Clock::duration timeout);
// The connection's reader: reads frames into `frames` until reading fails, a
// message is not a frame, or `conn` ends while waiting for room; then closes
// the queue.
awaitable<void> receive(ContextPtr conn, std::shared_ptr<wsConn> ws,
                        std::shared_ptr<frameQueue> frames);
// The next frame within `timeout`. Errors: errConnectionLost() on time-out or
// a closed queue, the context's error on cancellation, errRevoked() for a
// "revoked" frame.
awaitable<Result<link::Frame>> next(ContextPtr ctx, frameQueue& frames, Clock::duration timeout);
// Pings every `interval` and waits `pong` for each answer; on a failed ping
// calls `cancel` (which ends the connection) and stops. Stops when `conn` ends.
awaitable<void> heartbeat(ContextPtr conn, std::shared_ptr<wsConn> ws, std::function<void()> cancel,
                          Clock::duration interval, Clock::duration pong);
// Calls `settle` once per burst of requests: when `served` (the count of
// requests started) has not moved and no request has held one of `slots` for
// `quiet`. Stops when `conn` ends.
awaitable<void> settleWhenQuiet(ContextPtr conn,
                                std::shared_ptr<const std::atomic<uint64_t>> served,
                                std::shared_ptr<Queue<bool>> slots, std::function<void()> settle,
                                Clock::duration quiet);

class agent {
 public:
  // `s` is the state to run with (paired, or a fresh unpaired record);
  // `path` where a confirmed pairing is saved. `con` must outlive the agent.
  agent(state s, std::string path, console& con, handler handle, agentOptions opts = {});
  // Wipes the secrets of the state it holds.
  ~agent();
  agent(const agent&) = delete;
  agent& operator=(const agent&) = delete;

  // Run once at the first "ready" of the run, then cleared.
  std::function<void()> onReady;
  // LAN direct mode: the plain-HTTP loopback origin of the local hub.
  std::string local;

  // Connects and reconnects until `ctx` is cancelled (no error) or an error
  // that is not retried ends the session.
  awaitable<Status> run(ContextPtr ctx);

  struct outcome {
    bool connected = false;           // the connection reached "ready"
    Error err = errConnectionLost();  // what ended it
  };
  // One connection, from dialling to its end.
  awaitable<outcome> connect(ContextPtr ctx);

  // The current pairing state.
  const state& current() const { return state_; }

 private:
  awaitable<Status> pair(ContextPtr conn, std::shared_ptr<wsConn> ws, frameQueue& frames,
                         const std::string& session);
  awaitable<outcome> serve(ContextPtr ctx, ContextPtr conn, std::shared_ptr<wsConn> ws,
                           std::shared_ptr<frameQueue> frames, const std::string& session);
  awaitable<Result<std::string>> askCheckCode(ContextPtr conn);
  Error endOfUnpaired() const;

  state state_;
  const std::string path_;
  console& console_;
  const handler handle_;
  const agentOptions opts_;
  // One token per request being handled; a full queue means busy.
  const std::shared_ptr<Queue<bool>> slots_;
};

}  // namespace pellio::companion
