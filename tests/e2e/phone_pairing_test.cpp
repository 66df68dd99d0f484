// The phone's library against a real pellio-relay and a computer built from
// the connector's own pieces (its WebSocket client, link frames, session keys
// and receive window), so the phone's half of pairing and of sealed calls is
// checked against the computer's half without the rest of the connector.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/asio.h"
#include "base/context.h"
#include "companion/wsclient.h"
#include "e2e/harness.h"
#include "endpoint/box.h"
#include "endpoint/keys.h"
#include "endpoint/window.h"
#include "link/frame.h"
#include "pellio-phone/hub_client.h"
#include "pellio-phone/keyfile.h"
#include "pellio-phone/phone.h"

namespace pellio::e2e {

using namespace std::chrono_literals;
namespace {

// One computer socket, driven step by step from the test's thread.
class Computer {
 public:
  Computer() : guard_(asio::make_work_guard(ioc_)), io_([this] { ioc_.run(); }) {}
  ~Computer() {
    if (ws_) ws_->close();
    guard_.reset();
    ioc_.stop();
    io_.join();
  }

  bool Dial(const std::string& origin) {
    // The dial coroutine holds references to its arguments until it ends, so
    // they live in the object, not in temporaries.
    origin_ = origin;
    auto dial = [this]() -> awaitable<Result<std::shared_ptr<companion::wsConn>>> {
      co_return co_await companion::dialWebSocket(Context::Root(), origin_, "/mobile/api/connect",
                                                  settings_);
    };
    auto fut = asio::co_spawn(ioc_, dial, asio::use_future);
    auto ws = fut.get();
    if (!ws) return false;
    ws_ = *ws;
    return true;
  }

  bool Send(const link::Frame& f) {
    auto fut = asio::co_spawn(ioc_, ws_->send(link::EncodeFrameMessage(f), 5s), asio::use_future);
    return fut.get().has_value();
  }

  // The next frame, or an empty-typed one when none came.
  link::Frame Next() {
    auto fut = asio::co_spawn(ioc_, ws_->read(), asio::use_future);
    if (fut.wait_for(kEventWait) != std::future_status::ready) return {};
    auto text = fut.get();
    if (!text) return {.Type = "", .Name = text.error().Text()};
    auto f = link::DecodeFrame(*text);
    return f ? *f : link::Frame{.Name = *text};
  }

  crypto::PrivateKey key = *crypto::PrivateKey::Generate();
  std::string id = link::Random(link::kIdBytes);
  std::string session = link::Random(link::kIdBytes);
  std::string secret = link::Random(link::kSecretBytes);

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread io_;
  std::shared_ptr<companion::wsConn> ws_;
  std::string origin_;
  companion::dialSettings settings_;
};

class PhonePairing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(HaveProgram(BinDir() / "pellio-relay"));
    int port = FreePort();
    origin_ = "http://127.0.0.1:" + std::to_string(port);
    auto relay = Child::Start({(BinDir() / "pellio-relay").string(), "-listen",
                               "127.0.0.1:" + std::to_string(port), "-registry",
                               (dir_.Path() / "devices.json").string()});
    ASSERT_TRUE(relay);
    relay_ = std::move(*relay);
    ASSERT_TRUE(WaitHealthy(origin_)) << relay_->Output();
    auto hub = phone::HubClient::Open(phone::HubAt(origin_));
    ASSERT_TRUE(hub);
    hub_ = std::move(*hub);
    auto keys = phone::newPhoneKeys(origin_);
    ASSERT_TRUE(keys);
    keys_ = std::move(*keys);
    phone_ = std::make_unique<phone::Phone>(*hub_, keys_);
  }

  // Pairs `pc` with the phone, both sides checking what the other derived.
  void Pair(Computer& pc, endpoint::Keys* keys) {
    ASSERT_TRUE(pc.Dial(origin_));
    link::Frame pair{.Type = "pair",
                     .ID = pc.id,
                     .Name = "fake computer",
                     .OS = "linux",
                     .Public = link::PublicText(pc.key.PublicHalf()),
                     .Secret = pc.secret,
                     .Session = pc.session};
    ASSERT_TRUE(pc.Send(pair));
    link::Frame code = pc.Next();
    ASSERT_EQ(code.Type, "code") << code.Name;
    auto claimed = phone_->claim(code.Code);
    ASSERT_TRUE(claimed) << claimed.error().Text();
    EXPECT_EQ(claimed->id, pc.id);
    link::Frame claim = pc.Next();
    ASSERT_EQ(claim.Type, "claim");
    EXPECT_EQ(claim.Owner, phone::ownerNumber(keys_.token));
    auto derived = endpoint::Derive(pc.key, claim.Public, pc.id, claim.Owner);
    ASSERT_TRUE(derived);
    // What the user compares between the two screens.
    EXPECT_EQ(derived->check, claimed->check);
    ASSERT_TRUE(pc.Send({.Type = "confirm", .Owner = claim.Owner}));
    link::Frame ready = pc.Next();
    ASSERT_EQ(ready.Type, "ready");
    EXPECT_EQ(ready.Owner, claim.Owner);
    *keys = derived->keys;
  }

  const phone::Pairing& Pairing(const Computer& pc) { return *keys_.Find(pc.id); }

  TempDir dir_;
  std::string origin_;
  std::unique_ptr<Child> relay_;
  std::unique_ptr<phone::HubClient> hub_;
  phone::PhoneKeys keys_;
  std::unique_ptr<phone::Phone> phone_;
};

TEST_F(PhonePairing, SealedCallsReachTheComputerAndBack) {
  Computer pc;
  endpoint::Keys keys;
  ASSERT_NO_FATAL_FAILURE(Pair(pc, &keys));
  auto devices = phone_->Devices();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_TRUE((*devices)[0].online);
  EXPECT_EQ((*devices)[0].session, pc.session);
  EXPECT_EQ((*devices)[0].name, "fake computer");

  endpoint::Window window(pc.id, pc.session, keys);
  const std::string request = R"({"op":"list"})";
  const std::string response = R"({"threads":[],"canSend":false})";
  auto call = std::async(std::launch::async, [&] { return phone_->Call(Pairing(pc), request); });
  link::Frame f = pc.Next();
  auto plain = window.Receive(f);
  ASSERT_TRUE(plain) << "the computer's window refused the phone's request";
  EXPECT_EQ(*plain, request);
  auto reply = window.Reply(response, f);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(pc.Send(*reply));
  auto answer = call.get();
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, response);
}

// A reply the phone must not believe: one sealed under the phone's own
// request key instead of the computer's response key.
TEST_F(PhonePairing, RefusesAnAnswerSealedUnderTheWrongKey) {
  Computer pc;
  endpoint::Keys keys;
  ASSERT_NO_FATAL_FAILURE(Pair(pc, &keys));
  auto call =
      std::async(std::launch::async, [&] { return phone_->Call(Pairing(pc), R"({"op":"list"})"); });
  link::Frame f = pc.Next();
  ASSERT_EQ(f.Type, "request");
  link::Frame out{.Type = "response", .ID = f.ID, .Session = f.Session, .RID = f.RID, .At = f.At};
  auto forged = endpoint::seal(keys.Up.View(), R"({"canSend":true})", out);
  ASSERT_TRUE(forged);
  ASSERT_TRUE(pc.Send(*forged));
  auto answer = call.get();
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().Text().find("did not open"), std::string::npos) << answer.error().Text();
}

TEST_F(PhonePairing, ForgetRevokesTheComputer) {
  Computer pc;
  endpoint::Keys keys;
  ASSERT_NO_FATAL_FAILURE(Pair(pc, &keys));
  ASSERT_TRUE(phone_->forget(pc.id));
  EXPECT_EQ(pc.Next().Type, "revoked");
  auto devices = phone_->Devices();
  ASSERT_TRUE(devices);
  EXPECT_TRUE(devices->empty());
  // The same code path as an unknown computer now.
  auto again = phone_->forget(pc.id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(phone::errNotPairedAtHub()));
  EXPECT_NE(again.error().Text().find("not paired with this phone"), std::string::npos);
}

}  // namespace
}  // namespace pellio::e2e
