// The receive window of one computer connection: which request frames from the
// hub are accepted (right computer and connection, fresh, not replayed, box
// within bounds and authentic), and the sealing of the answers.
//
// Ownership: one Window per connection, discarded with it; a reconnection gets
// a new session ID and a new, empty window.
// Thread safety: Receive() mutates the replay memory and must be called from one
// task only (the connection's frame loop). Reply() and the accessors read only
// what never changes after construction and may be called concurrently with
// each other and with Receive().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "crypto/crypto.h"
#include "endpoint/keys.h"
#include "link/frame.h"

namespace pellio::endpoint {

// How far a request's "at" may lie from this computer's clock, either way
// (both bounds included).
inline constexpr std::chrono::seconds kMaxClockSkew{90};
// The longest box text Receive() will try to open, in characters.
inline constexpr size_t kMaxBoxChars = 65536;
// Request IDs remembered per connection before the memory counts as full.
inline constexpr size_t kMaxSeenRequests = 4096;

// Current Unix time in seconds from the system clock.
int64_t SystemNowUnix();

class Window {
 public:
  using NowFn = std::function<int64_t()>;  // Unix seconds

  // `id` is the computer's device ID, `session` this connection's session ID.
  // `now_unix` is the clock used for freshness (tests pass their own).
  Window(std::string id, std::string session, Keys keys, NowFn now_unix = SystemNowUnix);

  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Tests a frame from the hub and returns the plaintext of an accepted
  // request, or nothing when the frame is refused (no reason is given; a
  // refused frame gets no answer). In order: the frame must be a "request"
  // for this ID and session with a 32-hex-character rid; its "at" within
  // kMaxClockSkew of now and not older than any entry pruned so far; its box at most kMaxBoxChars;
  // its rid not yet seen; its box must open with Up. Then, if the memory is full, entries older
  // than now - kMaxClockSkew are pruned in one pass, and if it is still full the frame is refused.
  // Only an accepted frame changes the window. REQUIRES: called from one task only.
  std::optional<std::string> Receive(const link::Frame& f);

  // The "response" frame answering `request`: this window's ID and session,
  // the request's rid and at (the request's time, not now), with `plaintext`
  // sealed under Down. Safe to call from several tasks at once.
  Result<link::Frame> Reply(std::string_view plaintext, const link::Frame& request) const;

  const std::string& ID() const { return id_; }
  const std::string& Session() const { return session_; }

 private:
  friend struct windowTesting;  // the window's own tests (tests/endpoint)

  bool fresh(int64_t at, int64_t now) const;
  bool makeRoom(int64_t now);

  const std::string id_;
  const std::string session_;
  const Keys keys_;
  const NowFn now_;
  // Opener for Up, made once: Receive() runs on one task, so it may keep the
  // key schedule. Empty when Up is not a valid key (every request is refused).
  std::optional<crypto::AesGcm> up_;
  std::unordered_map<std::string, int64_t> seen_;  // rid -> the request's at
  // Requests with an "at" below this may have been pruned from seen_, so they
  // are refused whatever the clock says now.
  int64_t forgottenBefore_ = std::numeric_limits<int64_t>::min();
};

}  // namespace pellio::endpoint
