#include "endpoint/window.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "endpoint/box.h"
#include "endpoint/keys.h"
#include "endpoint/window_testing.h"
#include "link/frame.h"

namespace pellio::endpoint {
namespace {

constexpr int64_t kNow = 1'800'000'000;

Keys TestKeys() {
  Keys k;
  k.Up = crypto::Secret(crypto::RandomBytes(kKeyBytes));
  k.Down = crypto::Secret(crypto::RandomBytes(kKeyBytes));
  return k;
}

// One connection's window with a clock the test moves, and a phone that seals
// requests for it.
class WindowTest : public ::testing::Test {
 protected:
  WindowTest()
      : keys_(TestKeys()),
        id_(link::Random(link::kIdBytes)),
        session_(link::Random(link::kIdBytes)),
        window_(id_, session_, keys_, [this] { return now_; }) {}

  link::Frame Request(std::string_view plaintext, int64_t at, std::string rid = "") {
    link::Frame f;
    f.Type = "request";
    f.ID = id_;
    f.Session = session_;
    f.RID = rid.empty() ? link::Random(link::kIdBytes) : std::move(rid);
    f.At = at;
    auto sealed = seal(keys_.Up.View(), plaintext, f);
    EXPECT_TRUE(sealed.has_value());
    return *sealed;
  }
  link::Frame Request(int64_t at) { return Request("{\"op\":\"list\"}", at); }

  int64_t now_ = kNow;
  Keys keys_;
  std::string id_, session_;
  Window window_;
};

TEST_F(WindowTest, AcceptsAFreshRequestOnce) {
  const link::Frame f = Request("{\"op\":\"read\"}", kNow);
  EXPECT_EQ(window_.Receive(f).value_or("<refused>"), "{\"op\":\"read\"}");
  EXPECT_EQ(windowTesting::seen(window_), 1u);
  EXPECT_FALSE(window_.Receive(f).has_value());
  // The same rid resealed at another time is still a replay.
  const link::Frame again = Request("{\"op\":\"read\"}", kNow + 5, f.RID);
  EXPECT_FALSE(window_.Receive(again).has_value());
  EXPECT_EQ(windowTesting::seen(window_), 1u);
}

TEST_F(WindowTest, RefusesFramesNotMeantForThisConnection) {
  const link::Frame good = Request(kNow);
  struct Case {
    const char* what;
    std::function<void(link::Frame&)> change;
  };
  const std::vector<Case> cases = {
      {"response type", [](link::Frame& f) { f.Type = "response"; }},
      {"empty type", [](link::Frame& f) { f.Type = ""; }},
      {"other computer", [](link::Frame& f) { f.ID = link::Random(16); }},
      {"other session", [](link::Frame& f) { f.Session = link::Random(16); }},
      {"upper-case rid",
       [](link::Frame& f) {
         f.RID[0] = 'A';
         f.RID[1] = 'B';
       }},
      {"short rid", [](link::Frame& f) { f.RID.pop_back(); }},
      {"empty box", [](link::Frame& f) { f.Box.clear(); }},
      {"box not Base64", [](link::Frame& f) { f.Box[3] = '*'; }},
  };
  for (const Case& c : cases) {
    link::Frame f = good;
    c.change(f);
    EXPECT_FALSE(window_.Receive(f).has_value()) << c.what;
  }
  EXPECT_EQ(windowTesting::seen(window_), 0u);
  EXPECT_TRUE(window_.Receive(good).has_value());
}

TEST_F(WindowTest, FreshnessBoundsAreInclusive) {
  struct Case {
    int64_t offset;
    bool accepted;
  };
  for (const Case& c : std::vector<Case>{{-91, false},
                                         {-90, true},
                                         {0, true},
                                         {90, true},
                                         {91, false},
                                         {-3600, false},
                                         {INT64_MAX - kNow, false}}) {
    EXPECT_EQ(window_.Receive(Request(kNow + c.offset)).has_value(), c.accepted) << c.offset;
  }
}

TEST_F(WindowTest, BoxSizeLimitIsOnTheTextBeforeOpening) {
  // Sealed boxes of exactly the limit and of the next Base64 length up; both
  // would open, only the first may be opened.
  const size_t at_limit = kMaxBoxChars / 4 * 3 - kNonceBytes - kTagBytes;
  const link::Frame fits = Request(std::string(at_limit, 'a'), kNow);
  const link::Frame too_big = Request(std::string(at_limit + 1, 'a'), kNow);
  ASSERT_EQ(fits.Box.size(), kMaxBoxChars);
  ASSERT_EQ(too_big.Box.size(), kMaxBoxChars + 4);
  ASSERT_TRUE(openBox(keys_.Up.View(), too_big).has_value());
  EXPECT_FALSE(window_.Receive(too_big).has_value());
  EXPECT_TRUE(window_.Receive(fits).has_value());
  link::Frame odd = Request(kNow);
  odd.Box.assign(kMaxBoxChars + 1, 'A');
  EXPECT_FALSE(window_.Receive(odd).has_value());
}

TEST_F(WindowTest, FailedOpenDoesNotConsumeTheRid) {
  const link::Frame good = Request(kNow);
  link::Frame forged = good;
  forged.Box[20] = forged.Box[20] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(window_.Receive(forged).has_value());
  link::Frame wrong_key = good;
  auto other = seal(crypto::RandomBytes(kKeyBytes), "x", good);
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(window_.Receive(*other).has_value());
  EXPECT_EQ(windowTesting::seen(window_), 0u);
  EXPECT_TRUE(window_.Receive(good).has_value());
}

TEST_F(WindowTest, FullMemoryRefusesUntilOldEntriesAgeOut) {
  // Half of the memory filled early, half later, all still fresh.
  for (size_t i = 0; i < kMaxSeenRequests; ++i) {
    now_ = i < kMaxSeenRequests / 2 ? kNow : kNow + 30;
    ASSERT_TRUE(window_.Receive(Request(now_)).has_value()) << i;
  }
  ASSERT_EQ(windowTesting::seen(window_), kMaxSeenRequests);

  // Full and nothing old enough: a correct request is refused and not kept.
  const link::Frame waiting = Request(now_);
  EXPECT_FALSE(window_.Receive(waiting).has_value());
  EXPECT_EQ(windowTesting::seen(window_), kMaxSeenRequests);

  // Exactly 90 seconds after the first half, those entries are still fresh
  // (a replay of them would be accepted as fresh), so they stay.
  now_ = kNow + 90;
  EXPECT_FALSE(window_.Receive(Request(now_)).has_value());
  EXPECT_EQ(windowTesting::seen(window_), kMaxSeenRequests);

  // 91 seconds after the first half: those entries go, in one pass, on the
  // arrival of the next correct request, and the refused rid is usable.
  now_ = kNow + 91;
  link::Frame stale = Request(kNow);
  EXPECT_FALSE(window_.Receive(stale).has_value());
  EXPECT_EQ(windowTesting::seen(window_), kMaxSeenRequests)
      << "pruning waits for a request that opens";
  const link::Frame retry = Request("{\"op\":\"list\"}", now_, waiting.RID);
  EXPECT_TRUE(window_.Receive(retry).has_value());
  EXPECT_EQ(windowTesting::seen(window_), kMaxSeenRequests / 2 + 1);
}

TEST_F(WindowTest, MemoryIsNotPrunedBeforeItIsFull) {
  const link::Frame first = Request(kNow);
  ASSERT_TRUE(window_.Receive(first).has_value());
  now_ = kNow + 1000;
  ASSERT_TRUE(window_.Receive(Request(now_)).has_value());
  EXPECT_EQ(windowTesting::seen(window_), 2u);
}

// The wall clock may jump either way (a correction, a suspended laptop). A
// request seen once is never accepted again: not after the clock went back,
// and not after a jump ahead pruned the memory and the clock came back.
TEST_F(WindowTest, AClockThatJumpsLetsNoRequestInTwice) {
  const link::Frame first = Request(kNow);
  ASSERT_TRUE(window_.Receive(first).has_value());
  now_ = kNow - 60;  // set back, still within the span of the first request
  EXPECT_FALSE(window_.Receive(first).has_value());
  now_ = kNow;

  for (size_t i = 1; i < kMaxSeenRequests; ++i)
    ASSERT_TRUE(window_.Receive(Request(now_)).has_value()) << i;
  now_ = kNow + 1000;  // ahead: the next request prunes every remembered one
  ASSERT_TRUE(window_.Receive(Request(now_)).has_value());
  ASSERT_EQ(windowTesting::seen(window_), 1u);

  now_ = kNow;  // and back: the captured first request would be fresh again
  EXPECT_FALSE(window_.Receive(first).has_value());
  EXPECT_FALSE(window_.Receive(Request(kNow - 5)).has_value());
  // What was not pruned is judged as before.
  now_ = kNow + 1000;
  EXPECT_TRUE(window_.Receive(Request(now_)).has_value());
}

TEST_F(WindowTest, ReplyIsBoundToTheRequestAndOpensOnlyWithDown) {
  now_ = kNow + 60;  // the reply carries the request's time, not ours
  const link::Frame req = Request(kNow);
  auto reply = window_.Reply("{\"canSend\":false}", req);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Type, "response");
  EXPECT_EQ(reply->ID, id_);
  EXPECT_EQ(reply->Session, session_);
  EXPECT_EQ(reply->RID, req.RID);
  EXPECT_EQ(reply->At, kNow);
  EXPECT_TRUE(reply->Owner == 0 && reply->Name.empty() && reply->Code.empty());
  EXPECT_EQ(openBox(keys_.Down.View(), *reply).value_or(""), "{\"canSend\":false}");

  // A response box relabelled as a request opens neither with Up (other key)
  // nor with Down (other additional data), and the window refuses it.
  link::Frame relabelled = *reply;
  relabelled.Type = "request";
  EXPECT_FALSE(openBox(keys_.Up.View(), relabelled).has_value());
  EXPECT_FALSE(openBox(keys_.Down.View(), relabelled).has_value());
  EXPECT_FALSE(window_.Receive(relabelled).has_value());
}

TEST_F(WindowTest, RepliesFromSeveralThreadsAtOnce) {
  const link::Frame req = Request(kNow);
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::vector<link::Frame>> out(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = window_.Reply("reply " + std::to_string(t) + "/" + std::to_string(i), req);
        if (r) out[t].push_back(std::move(*r));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> boxes;
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(out[t].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(openBox(keys_.Down.View(), out[t][i]).value_or(""),
                "reply " + std::to_string(t) + "/" + std::to_string(i));
      boxes.insert(out[t][i].Box.substr(0, 16));  // the nonce
    }
  }
  EXPECT_EQ(boxes.size(), static_cast<size_t>(kThreads * kEach)) << "nonces must never repeat";
}

TEST(WindowKeys, InvalidKeysRefuseAndFail) {
  Keys bad;
  bad.Up = crypto::Secret(std::string(31, 'u'));
  bad.Down = crypto::Secret(std::string(16, 'd'));
  const std::string id = link::Random(16), session = link::Random(16);
  Window w(id, session, bad, [] { return kNow; });
  link::Frame f{
      .Type = "request", .ID = id, .Session = session, .RID = link::Random(16), .At = kNow};
  f.Box = crypto::Base64Encode(std::string(40, 'x'));
  EXPECT_FALSE(w.Receive(f).has_value());
  auto reply = w.Reply("x", f);
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().Is(errInvalidKey()));
}

TEST(Boxes, EveryRoutingFieldIsBound) {
  const std::string key = crypto::RandomBytes(kKeyBytes);
  link::Frame f{.Type = "request",
                .ID = link::Random(16),
                .Session = link::Random(16),
                .RID = link::Random(16),
                .At = kNow};
  auto sealed = seal(key, "payload", f);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_TRUE(sealed->Box.size() == 48u);  // Base64 of 12 + 7 + 16 bytes
  link::Frame copy = *sealed;
  copy.Box.clear();
  EXPECT_EQ(copy, f) << "seal changes nothing but the box";
  struct Case {
    const char* what;
    std::function<void(link::Frame&)> change;
  };
  const std::vector<Case> cases = {
      {"type", [](link::Frame& x) { x.Type = "response"; }},
      {"id", [](link::Frame& x) { x.ID = link::Random(16); }},
      {"session", [](link::Frame& x) { x.Session = link::Random(16); }},
      {"rid", [](link::Frame& x) { x.RID = link::Random(16); }},
      {"at", [](link::Frame& x) { x.At += 1; }},
  };
  for (const Case& c : cases) {
    link::Frame moved = *sealed;
    c.change(moved);
    auto r = openBox(key, moved);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().Is(crypto::AuthenticationFailed())) << c.what;
  }
  // Fields outside the routing set are not bound: the hub may add an owner.
  link::Frame extra = *sealed;
  extra.Owner = 12;
  EXPECT_EQ(openBox(key, extra).value_or(""), "payload");
}

TEST(Boxes, ErrorsTellKeyFromDataFromForgery) {
  const std::string key = crypto::RandomBytes(kKeyBytes);
  link::Frame f{.Type = "request", .ID = "i", .Session = "s", .RID = "r", .At = 1};
  auto sealed = seal(key, "", f);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(openBox(key, *sealed).value_or("<fail>"), "");

  auto short_key = seal(std::string(31, 'k'), "x", f);
  ASSERT_FALSE(short_key.has_value());
  EXPECT_TRUE(short_key.error().Is(errInvalidKey()));
  EXPECT_EQ(short_key.error().Text(), "invalid key");
  EXPECT_TRUE(openBox("", *sealed).error().Is(errInvalidKey()));

  struct Case {
    const char* what;
    std::string box;
    const Error* want;
  };
  const std::vector<Case> cases = {
      {"not Base64", "!!!!", &errBadData()},
      {"27 bytes", crypto::Base64Encode(std::string(27, 'x')), &errBadData()},
      {"empty", "", &errBadData()},
      {"28 bytes of noise", crypto::Base64Encode(std::string(28, 'x')),
       &crypto::AuthenticationFailed()},
  };
  for (const Case& c : cases) {
    link::Frame g = f;
    g.Box = c.box;
    auto r = openBox(key, g);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.what << ": " << r.error().Text();
  }
  EXPECT_EQ(errBadData().Text(), "bad data");
}

TEST(Derive, BothSidesAgreeAndEveryInputMatters) {
  auto computer = crypto::PrivateKey::Generate(), phone = crypto::PrivateKey::Generate();
  ASSERT_TRUE(computer.has_value() && phone.has_value());
  const std::string id = link::Random(16);
  const std::string phone_pub = link::PublicText(phone->PublicHalf());
  const std::string computer_pub = link::PublicText(computer->PublicHalf());
  auto a = Derive(*computer, phone_pub, id, 77);
  auto b = Derive(*phone, computer_pub, id, 77);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->keys.Up.View(), b->keys.Up.View());
  EXPECT_EQ(a->keys.Down.View(), b->keys.Down.View());
  EXPECT_EQ(a->check, b->check);
  EXPECT_EQ(a->check.size(), kCheckCodeDigits);
  EXPECT_NE(a->keys.Up.View(), a->keys.Down.View());

  for (auto other :
       {Derive(*computer, phone_pub, id, 78), Derive(*computer, phone_pub, link::Random(16), 77)}) {
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(other->keys.Up.View(), a->keys.Up.View());
    EXPECT_NE(other->keys.Down.View(), a->keys.Down.View());
    EXPECT_NE(other->check, a->check);  // 1 in a million to collide
  }

  std::string off_curve = phone->PublicPoint();
  off_curve[64] ^= 1;
  for (const std::string& bad :
       {std::string(""), std::string("not base64"), crypto::Base64Encode(off_curve),
        crypto::Base64Encode(phone->PublicPoint().substr(0, 33))})
    EXPECT_FALSE(Derive(*computer, bad, id, 77).has_value()) << bad;
}

}  // namespace
}  // namespace pellio::endpoint
