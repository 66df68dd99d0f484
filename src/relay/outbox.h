// What the hub writes to one computer socket, in what order and by when:
// the queue of messages, each with the time by which it must be written,
// and the keep-alive pings with the pongs they wait for.
//
// It does no I/O and reads no clock: the socket passes the time in, asks
// startNext() what to write, reports each write with wrote(), arms one timer
// at wakeAt() and calls tick() when it fires. Its deadlines are therefore
// tested with a clock of the test's own.
//
// Thread safety: none. The socket's strand makes every call.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/asio.h"
#include "base/error.h"
#include "link/frame.h"

namespace pellio::relay {

class outbox {
 public:
  enum class messageKind { kText, kPing, kClose };

  struct queuedMessage {
    messageKind kind = messageKind::kText;
    std::string text;            // kText: the whole message; kClose: the reason
    Clock::time_point deadline;  // written by then, or the socket closes
    // Told how the message went (written, failed, or dropped by a close).
    // May be empty.
    std::function<void(Status)> done;
    // When set, the message is dropped unwritten once `wanted` has expired:
    // whoever sent it has stopped waiting for its answer.
    bool conditional = false;
    std::weak_ptr<const void> wanted;
    bool unwanted() const { return conditional && wanted.expired(); }
    uint16_t closeCode = link::kCloseInvalidPayload;  // kClose: the close code
  };

  // What tick() found.
  enum class action {
    kNone,   // nothing is late (a ping may have been queued: see startNext)
    kClose,  // a write or a pong is late: the socket must close
  };

  // Queues `m`. Once closed, `m` is finished at once as QueueClosed().
  void push(queuedMessage m);

  // The message to write now, or null while one is being written or nothing
  // waits. The message stays queued (and counts for wakeAt) until wrote().
  // Messages nobody wants any more are dropped on the way.
  const queuedMessage* startNext();

  // The message from startNext has been written, or failed with `st`.
  // Returns true when the socket must close now: the write failed, the
  // message was the close, or Close was called while it was written.
  // REQUIRES: a message is being written.
  bool wrote(Status st);

  // Starts the keep-alive at `now`: a ping after each `every` of quiet,
  // whose pong must come within `wait`.
  void keepAlive(Clock::duration every, Clock::duration wait, Clock::time_point now);
  // A pong arrived at `now`. One nobody asked for proves nothing.
  void ponged(Clock::time_point now);

  // Looks at the clock: queues a ping that is due, or says the socket must
  // close because the message being written (or first in line) or a pong is
  // late.
  action tick(Clock::time_point now);
  // When tick() next has something to do; nothing when it never will.
  std::optional<Clock::time_point> wakeAt() const;

  // From now on nothing is written. Queued messages are finished as
  // QueueClosed(), except one being written, which wrote() finishes.
  void close();

  bool closed() const { return closed_; }
  bool writing() const { return writing_; }
  size_t size() const { return queue_.size(); }

 private:
  static void finish(queuedMessage& m, Status st);
  void dropUnwanted();

  std::deque<queuedMessage> queue_;
  bool writing_ = false;  // the front is being written
  bool closed_ = false;
  bool keepAlive_ = false;
  bool awaitingPong_ = false;
  Clock::duration pingEvery_{};
  Clock::duration pingWait_{};
  Clock::time_point nextPing_{};
  Clock::time_point pongDeadline_{};
};

}  // namespace pellio::relay
