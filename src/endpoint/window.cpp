#include "endpoint/window.h"

#include <algorithm>
#include <chrono>

#include "endpoint/box.h"

namespace pellio::endpoint {

int64_t SystemNowUnix() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

Window::Window(std::string id, std::string session, Keys keys, NowFn now_unix)
    : id_(std::move(id)),
      session_(std::move(session)),
      keys_(std::move(keys)),
      now_(std::move(now_unix)) {
  if (auto gcm = newGCM(keys_.Up.View())) up_.emplace(std::move(*gcm));
}

bool Window::fresh(int64_t at, int64_t now) const {
  // Both bounds included. A box is bound to its "at", so a captured request
  // can be replayed only within this span, and the replay memory covers it.
  const int64_t skew = kMaxClockSkew.count();
  // Nothing from before the pruned span either: once the wall clock has
  // jumped ahead and entries were forgotten, a clock set back again would
  // otherwise make those forgotten requests fresh and unknown.
  return at >= now - skew && at <= now + skew && at >= forgottenBefore_;
}

bool Window::makeRoom(int64_t now) {
  if (seen_.size() < kMaxSeenRequests) return true;
  // Entries older than the freshness span can go: their requests would be
  // refused as stale before the memory is consulted.
  const int64_t oldest = now - kMaxClockSkew.count();
  std::erase_if(seen_, [oldest](const auto& kv) { return kv.second < oldest; });
  forgottenBefore_ = std::max(forgottenBefore_, oldest);
  // Still full: every remembered request could still be replayed, so forgetting
  // one would let it in again. Refuse instead.
  return seen_.size() < kMaxSeenRequests;
}

std::optional<std::string> Window::Receive(const link::Frame& f) {
  // Only requests addressed to this computer on this very connection; a box
  // from an earlier connection is bound to a session the hub no longer routes.
  if (f.Type != link::kTypeRequest || f.ID != id_ || f.Session != session_ ||
      !link::IsHexId32(f.RID))
    return std::nullopt;
  const int64_t now = now_();
  if (!fresh(f.At, now)) return std::nullopt;
  // Bounded before any decoding or decryption so that a hostile hub cannot
  // make us spend work on huge boxes. Counting bytes is at least as strict as
  // counting characters, and a valid box is ASCII anyway.
  if (f.Box.size() > kMaxBoxChars) return std::nullopt;
  if (seen_.contains(f.RID)) return std::nullopt;
  if (!up_) return std::nullopt;
  // A box that fails to open records nothing: otherwise anyone on the path
  // could burn the phone's request IDs with forged boxes.
  auto plaintext = openBoxWith(*up_, f);
  if (!plaintext) return std::nullopt;
  if (!makeRoom(now)) return std::nullopt;
  seen_.emplace(f.RID, f.At);
  return std::move(*plaintext);
}

Result<link::Frame> Window::Reply(std::string_view plaintext, const link::Frame& request) const {
  link::Frame r;
  r.Type = std::string(link::kTypeResponse);
  r.ID = id_;
  r.Session = session_;
  r.RID = request.RID;
  r.At = request.At;  // the request's time: the phone matches it, not our clock
  return seal(keys_.Down.View(), plaintext, std::move(r));
}

}  // namespace pellio::endpoint
