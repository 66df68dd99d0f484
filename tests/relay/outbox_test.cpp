// The computer socket's writer: its order and its deadlines, on a clock of
// the test's own.
#include "relay/outbox.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace pellio::relay {
namespace {

using namespace std::chrono_literals;
using messageKind = outbox::messageKind;
using action = outbox::action;

// The clock's epoch serves as time zero, so a deadline reads as a plain offset. The tests pass
// every time in themselves and never sleep.
const Clock::time_point t0{};

// A text message due by `deadline`, recording how it ended in `log`.
outbox::queuedMessage Text(std::string text, Clock::time_point deadline,
                           std::vector<std::string>* log = nullptr) {
  outbox::queuedMessage m{messageKind::kText, text, deadline, nullptr};
  if (log != nullptr) {
    // The lambda copies the text but holds only a bare pointer to the log, so the log must still
    // exist whenever the outbox calls done.
    m.done = [log, text](Status st) {
      log->push_back(text + (st ? ":ok" : st.error().Is(QueueClosed()) ? ":closed" : ":failed"));
    };
  }
  return m;
}

TEST(outbox, WriteLimitsCountForTheMessageInFrontOnly) {
  outbox box;
  std::vector<std::string> log;
  box.push(Text("a", t0 + 5s, &log));
  box.push(Text("b", t0 + 2s, &log));
  const auto* m = box.startNext();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->text, "a");
  EXPECT_EQ(box.startNext(), nullptr) << "one write at a time";
  EXPECT_EQ(box.wakeAt(), t0 + 5s);
  EXPECT_EQ(box.tick(t0 + 4s), action::kNone) << "b waits behind a, its limit not yet counted";
  EXPECT_FALSE(box.wrote(Ok()));
  // Once "a" has gone, "b" is in front and already late.
  EXPECT_EQ(box.wakeAt(), t0 + 2s);
  ASSERT_NE(box.startNext(), nullptr);
  // The tick at 4 s is past b's limit of 2 s, so it asks for a close. The same time gave kNone
  // while a, due at 5 s, was in front.
  EXPECT_EQ(box.tick(t0 + 4s), action::kClose);
  box.close();
  EXPECT_EQ(log, std::vector<std::string>{"a:ok"}) << "b is still being written";
  // The write that was under way at the close still settles b through its callback. Here wrote
  // answers true, where it answered false after a's success.
  EXPECT_TRUE(box.wrote(Fail("reset")));
  // A push after the close ends the message with QueueClosed before push returns, so its callback
  // must cope with running inside the call.
  box.push(Text("c", t0 + 9s, &log));
  EXPECT_EQ(log, (std::vector<std::string>{"a:ok", "b:failed", "c:closed"}));
  EXPECT_EQ(box.wakeAt(), std::nullopt);
}

TEST(outbox, PingsWaitForTheirPongs) {
  outbox box;
  box.keepAlive(20s, 10s, t0);
  EXPECT_EQ(box.wakeAt(), t0 + 20s);
  EXPECT_EQ(box.tick(t0 + 19s), action::kNone);
  EXPECT_EQ(box.startNext(), nullptr);
  box.ponged(t0 + 19s);  // unasked for: moves nothing
  EXPECT_EQ(box.wakeAt(), t0 + 20s);

  // Reaching the due time yields no action; the tick makes a ping ready, and startNext hands it
  // out where it gave null at 19 s.
  EXPECT_EQ(box.tick(t0 + 20s), action::kNone);
  const auto* ping = box.startNext();
  ASSERT_NE(ping, nullptr);
  EXPECT_EQ(ping->kind, messageKind::kPing);
  // The limit for the pong counts from the tick that made the ping: 20 + 10 = 30 s.
  EXPECT_EQ(box.wakeAt(), t0 + 30s);
  EXPECT_FALSE(box.wrote(Ok()));
  box.ponged(t0 + 25s);
  EXPECT_EQ(box.wakeAt(), t0 + 45s) << "the next ping counts from the pong";

  EXPECT_EQ(box.tick(t0 + 45s), action::kNone);
  ASSERT_NE(box.startNext(), nullptr);
  EXPECT_FALSE(box.wrote(Ok()));
  EXPECT_EQ(box.tick(t0 + 54s), action::kNone);
  // The second ping dates from 45 s, so its limit is 45 + 10 = 55 s. Reaching the limit exactly
  // already counts as late.
  EXPECT_EQ(box.tick(t0 + 55s), action::kClose) << "no pong within 10 s";
}

TEST(outbox, StalledWriteBehindAPingEndsAtItsOwnLimit) {
  outbox box;
  box.keepAlive(20s, 10s, t0);
  box.tick(t0 + 20s);
  ASSERT_NE(box.startNext(), nullptr);
  // The message queued behind the ping has the nearer limit.
  box.push(Text("request", t0 + 25s));
  EXPECT_EQ(box.wakeAt(), t0 + 30s) << "the ping, in front, counts";
  EXPECT_FALSE(box.wrote(Ok()));
  ASSERT_NE(box.startNext(), nullptr);
  // The pong is still awaited until 30 s, but the request now in front is due at 25 s, and wakeAt
  // gives the nearer time.
  EXPECT_EQ(box.wakeAt(), t0 + 25s) << "re-armed nearer once the ping has gone";
  EXPECT_EQ(box.tick(t0 + 25s), action::kClose);
}

TEST(outbox, MessagesNobodyWantsAreDroppedUnwritten) {
  outbox box;
  std::vector<std::string> log;
  auto caller = std::make_shared<int>(0);
  // Captured by reference on purpose: a copy of caller inside the lambda would keep the int alive
  // after the reset below, and "second" would still be wanted.
  auto conditional = [&](std::string text) {
    auto m = Text(std::move(text), t0 + 5s, &log);
    m.conditional = true;
    m.wanted = caller;
    return m;
  };
  box.push(conditional("first"));
  ASSERT_NE(box.startNext(), nullptr);
  box.push(conditional("second"));
  box.push(Text("kept", t0 + 5s, &log));
  caller.reset();  // the phone gave up
  box.push(Text("last", t0 + 5s, &log));
  EXPECT_EQ(box.size(), 3u) << "the one being written stays; second is dropped";
  EXPECT_FALSE(box.wrote(Ok()));
  EXPECT_EQ(box.startNext()->text, "kept");
  EXPECT_FALSE(box.wrote(Ok()));
  EXPECT_EQ(box.startNext()->text, "last");
  EXPECT_FALSE(box.wrote(Ok()));
  // There is no entry for "second": a dropped message ends without its done being called.
  EXPECT_EQ(log, (std::vector<std::string>{"first:ok", "kept:ok", "last:ok"}));
}

TEST(outbox, TheCloseMessageEndsTheSocket) {
  outbox box;
  box.push(outbox::queuedMessage{messageKind::kClose, {}, t0 + 1s, nullptr});
  ASSERT_NE(box.startNext(), nullptr);
  // The write succeeded, yet wrote answers true, as it does for a failed write after a close:
  // nothing more will be written.
  EXPECT_TRUE(box.wrote(Ok()));
  EXPECT_TRUE(box.closed());
}

}  // namespace
}  // namespace pellio::relay
