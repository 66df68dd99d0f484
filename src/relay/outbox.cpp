#include "relay/outbox.h"

#include <algorithm>

#include "base/error.h"

namespace pellio::relay {

void outbox::finish(queuedMessage& m, Status st) {
  if (m.done) std::exchange(m.done, nullptr)(std::move(st));
}

void outbox::push(queuedMessage m) {
  if (closed_) {
    finish(m, Fail(QueueClosed()));
    return;
  }
  dropUnwanted();
  queue_.push_back(std::move(m));
}

// Drops the queued messages nobody waits for any more, except the one being
// written. Whatever a slow computer makes wait is then bounded by the calls
// still waiting.
void outbox::dropUnwanted() {
  auto first = queue_.begin();
  if (writing_ && first != queue_.end()) ++first;
  auto kept =
      std::remove_if(first, queue_.end(), [](const queuedMessage& q) { return q.unwanted(); });
  queue_.erase(kept, queue_.end());
}

const outbox::queuedMessage* outbox::startNext() {
  if (writing_ || closed_) return nullptr;
  while (!queue_.empty() && queue_.front().unwanted()) queue_.pop_front();
  if (queue_.empty()) return nullptr;
  writing_ = true;
  return &queue_.front();
}

bool outbox::wrote(Status st) {
  queuedMessage m = std::move(queue_.front());
  queue_.pop_front();
  writing_ = false;
  const bool failed = !st;
  finish(m, std::move(st));
  // A failed write leaves the stream unusable, and a close ends it.
  if (failed || closed_ || m.kind == messageKind::kClose) {
    close();
    return true;
  }
  return false;
}

void outbox::keepAlive(Clock::duration every, Clock::duration wait, Clock::time_point now) {
  keepAlive_ = true;
  pingEvery_ = every;
  pingWait_ = wait;
  nextPing_ = now + every;
}

void outbox::ponged(Clock::time_point now) {
  if (!awaitingPong_) return;  // a pong nobody asked for proves nothing
  awaitingPong_ = false;
  nextPing_ = now + pingEvery_;
}

outbox::action outbox::tick(Clock::time_point now) {
  if (closed_) return action::kNone;
  // A write that cannot finish must not hold the socket forever. Only the
  // first in line counts: a ping's limit is its pong's, later than a write's,
  // and the message behind it is looked at once the ping has gone.
  if (!queue_.empty() && now >= queue_.front().deadline) return action::kClose;
  if (!keepAlive_) return action::kNone;
  if (awaitingPong_) {
    // No pong in time: the computer is gone.
    return now >= pongDeadline_ ? action::kClose : action::kNone;
  }
  if (now >= nextPing_) {
    awaitingPong_ = true;
    pongDeadline_ = now + pingWait_;  // sending the ping counts toward it
    push(queuedMessage{messageKind::kPing, {}, pongDeadline_, nullptr});
  }
  return action::kNone;
}

std::optional<Clock::time_point> outbox::wakeAt() const {
  if (closed_) return std::nullopt;
  std::optional<Clock::time_point> at;
  if (!queue_.empty()) at = queue_.front().deadline;
  if (keepAlive_) {
    Clock::time_point ping = awaitingPong_ ? pongDeadline_ : nextPing_;
    if (!at || ping < *at) at = ping;
  }
  return at;
}

void outbox::close() {
  closed_ = true;
  // A write in progress still uses the front message; wrote() ends it.
  if (writing_) return;
  while (!queue_.empty()) {
    finish(queue_.front(), Fail(QueueClosed()));
    queue_.pop_front();
  }
}

}  // namespace pellio::relay
