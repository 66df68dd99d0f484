// The hub through real sockets: pairing, forwarding sealed calls, and the
// refusals that keep phones and computers where they belong.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/pool.h"
#include "link/frame.h"
#include "relay/harness.h"
#include "support/tls_cert.h"
#include "support/wait.h"

namespace pellio::relay {
namespace {

using namespace std::chrono_literals;
using fixture::FakeClock;
using fixture::PairedComputer;
using fixture::TempDir;
using fixture::TestComputer;
using fixture::TestHub;
using fixture::TestPhone;

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr const char* kHubSite = "http://127.0.0.1";

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }

  void Start(hubTiming t = {}, std::string local_id = {}) {
    hub_.reset();
    t.now = clock_.fn();
    if (t.callWait == hubTiming{}.callWait) t.callWait = 5s;
    Options o;
    o.Site = kHubSite;
    o.Store = store();
    o.LocalID = std::move(local_id);
    o.timing = t;
    hub_ = std::make_unique<TestHub>(o);
    ASSERT_TRUE(hub_->ok());
  }
  std::string store() const { return (tmp_.Path() / "reg" / "devices.json").string(); }
  uint16_t port() const { return hub_->port(); }
  TestPhone Phone() { return TestPhone(port(), kHubSite); }
  // A second listener of the hub, over TLS with a certificate for
  // "localhost"; its port, 0 when it could not start.
  uint16_t ListenTls() {
    test::TestCert cert;
    if (!test::WriteCert("localhost", tmp_.Path(), cert)) return 0;
    ListenOptions secure;
    secure.certFile = cert.cert.string();
    secure.keyFile = cert.key.string();
    return hub_->Listen(secure);
  }

  std::vector<json::value> Devices(TestPhone& p) {
    auto a = p.Post("devices", "{}");
    EXPECT_EQ(a.status, 200);
    auto v = json::parse(a.body);
    return std::vector<json::value>(v.as_array().begin(), v.as_array().end());
  }

  std::string ReadRegistryText() const {
    std::ifstream in(store(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir tmp_;
  FakeClock clock_;
  std::unique_ptr<TestHub> hub_;
};

TEST_F(HubTest, WholePairingRegistersTheComputerAndForwardsSealedCalls) {
  TestPhone phone = Phone();
  TestComputer pc(port());
  std::string code = pc.StartPairing();
  ASSERT_TRUE(link::IsCode12(code));

  auto claim = phone.Claim(code);
  ASSERT_EQ(claim.status, 200) << claim.body;
  auto reply = link::DecodeFrame(claim.body);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Type, "claim");
  EXPECT_EQ(reply->ID, pc.id);
  EXPECT_EQ(reply->Owner, phone.owner());
  EXPECT_EQ(reply->Public, link::PublicText(pc.key.PublicHalf()));
  ASSERT_TRUE(pc.FinishPairing());
  EXPECT_EQ(pc.owner, phone.owner());
  EXPECT_EQ(pc.check, phone.check());

  // The registry file now holds the device, with digests only.
  std::ifstream in(store());
  std::string file((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(file.find("\"" + pc.id + "\":{\"id\":\"" + pc.id + "\""), std::string::npos);
  EXPECT_NE(file.find(tokenHash(pc.secret)), std::string::npos);
  EXPECT_NE(file.find(tokenHash(phone.token())), std::string::npos);
  EXPECT_EQ(file.find(pc.secret), std::string::npos);

  auto list = Devices(phone);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(json::serialize(list[0]), "{\"id\":\"" + pc.id + "\",\"os\":\"windows\",\"name\":\"" +
                                          pc.name + "\",\"online\":true,\"session\":\"" +
                                          pc.session + "\"}");

  // A sealed call goes through unchanged both ways.
  auto req = phone.Request(pc.id, pc.session, "{\"op\":\"list\"}");
  auto call = std::async(std::launch::async, [&] { return phone.Post("call", req); });
  EXPECT_EQ(pc.AnswerNext("{\"threads\":[]}"), "{\"op\":\"list\"}");
  ASSERT_TRUE(pc.lastRequest);
  EXPECT_EQ(*pc.lastRequest, req);
  auto answer = call.get();
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto resp = link::DecodeFrame(answer.body);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Type, "response");
  EXPECT_EQ(resp->RID, req.RID);
  EXPECT_EQ(resp->At, req.At);
  auto plain = phone.Open(*resp);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "{\"threads\":[]}");
}

TEST_F(HubTest, PairingEndsWithoutRegistrationOnAnyMisstep) {
  enum Step { kFrameBeforeClaim, kWrongOwner, kNotConfirm, kConfirmLate };
  for (Step step : {kFrameBeforeClaim, kWrongOwner, kNotConfirm, kConfirmLate}) {
    SCOPED_TRACE(step);
    hubTiming t;
    t.confirmWait = 300ms;
    Start(t);
    TestPhone phone = Phone();
    TestComputer pc(port());
    std::string code = pc.StartPairing();
    ASSERT_FALSE(code.empty());
    if (step == kFrameBeforeClaim) {
      link::Frame early;
      early.Type = "confirm";
      early.Owner = phone.owner();
      pc.Send(early);
    } else {
      ASSERT_EQ(phone.Claim(code).status, 200);
      auto claim = pc.Read();
      ASSERT_TRUE(claim && claim->Type == "claim");
      link::Frame confirm;
      confirm.Type = step == kNotConfirm ? "hello" : "confirm";
      confirm.Owner = step == kWrongOwner ? claim->Owner + 1 : claim->Owner;
      if (step != kConfirmLate) pc.Send(confirm);
    }
    EXPECT_FALSE(pc.Read()) << "the hub must close the socket";
    EXPECT_TRUE(Devices(phone).empty());
    EXPECT_FALSE(std::filesystem::exists(store()));
  }
}

TEST_F(HubTest, ClaimRules) {
  TestPhone phone = Phone();
  TestComputer pc(port());
  std::string code = pc.StartPairing();
  TestComputer other(port());
  // The same device cannot hold two tickets at once.
  other.id = pc.id;
  EXPECT_EQ(other.StartPairing(), "");

  link::Frame f;
  f.Public = phone.publicKey();
  f.Code = code.substr(1);
  EXPECT_EQ(phone.Post("claim", f).status, 400);  // 11 digits, not counted
  f.Code = code;
  f.Public = "AAAA";
  EXPECT_EQ(phone.Post("claim", f).status, 400);  // not a P-256 key
  std::string unknown = code == "000000000000" ? "000000000001" : "000000000000";
  EXPECT_EQ(phone.Claim(unknown).status, 404);
  auto first = phone.Claim(code);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, link::EncodeFrame(*link::DecodeFrame(first.body)) + "\n");
  auto again = phone.Claim(code);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "{\"type\":\"\"}\n");
  // Three counted so far (404, 200, 404); five more reach the limit of eight.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(phone.Claim(unknown).status, 404);
  EXPECT_EQ(phone.Claim(unknown).status, 429);
  // A new window begins once the old one has run out.
  clock_.advance(61s);
  EXPECT_EQ(phone.Claim(unknown).status, 404);
}

TEST_F(HubTest, CodeExpiresAfterItsLifetime) {
  TestPhone phone = Phone();
  TestComputer pc(port());
  std::string code = pc.StartPairing();
  clock_.advance(181s);
  EXPECT_EQ(phone.Claim(code).status, 404);
}

TEST_F(HubTest, PhoneWithSixteenComputersCannotClaimAnother) {
  TestPhone phone = Phone();
  // Sixteen devices of this phone already in the file.
  registry reg(store());
  for (int i = 0; i < 16; ++i) {
    device d;
    d.ID = link::Random(16);
    d.Name = "pc" + std::to_string(i);
    d.OS = "linux";
    d.Owner = phone.owner();
    d.Phone = tokenHash(phone.token());
    d.Hash = tokenHash(link::Random(32));
    reg.devices[d.ID] = d;
  }
  ASSERT_TRUE(reg.save());
  Start();
  phone = TestPhone(port(), kHubSite, phone.token());
  EXPECT_EQ(Devices(phone).size(), 16u);
  TestComputer pc(port());
  EXPECT_EQ(phone.Claim(pc.StartPairing()).status, 409);

  // Serving one computer of its own, the hub counts only that one: records
  // left by earlier pairings, which the phone can neither see nor forget,
  // must not lock it out.
  std::string local = link::Random(16);
  Start({}, local);
  phone = TestPhone(port(), kHubSite, phone.token());
  EXPECT_TRUE(Devices(phone).empty());
  TestComputer own(port());
  own.id = local;
  EXPECT_EQ(phone.Claim(own.StartPairing()).status, 200);
}

TEST_F(HubTest, HelloRefusals) {
  TestPhone phone = Phone();
  auto pc = PairedComputer(port(), phone);
  pc->Close();
  struct Case {
    const char* what;
    std::function<void(link::Frame&)> edit;
    bool revoked;  // "revoked" before closing; otherwise closed without a frame
  };
  const Case cases[] = {
      {"unknown device", [](link::Frame& f) { f.ID = link::Random(16); }, true},
      {"wrong secret", [](link::Frame& f) { f.Secret = link::Random(32); }, true},
      {"short secret", [](link::Frame& f) { f.Secret.pop_back(); }, true},
      {"bad id", [](link::Frame& f) { f.ID = std::string(32, 'A'); }, false},
      {"bad session", [](link::Frame& f) { f.Session = "x"; }, false},
      {"unknown type", [](link::Frame& f) { f.Type = "ready"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestComputer probe(port());
    ASSERT_EQ(probe.Dial(), 101);
    link::Frame f = pc->Hello();
    c.edit(f);
    probe.Send(f);
    auto got = probe.Read();
    if (c.revoked) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Type, "revoked");
      got = probe.Read();
    }
    EXPECT_FALSE(got);
  }
  // The genuine computer still gets in.
  TestComputer genuine(port());
  genuine.id = pc->id;
  genuine.secret = pc->secret;
  genuine.owner = pc->owner;
  EXPECT_TRUE(genuine.Connect());
}

TEST_F(HubTest, SocketFirstFrameRules) {
  {
    TestComputer pc(port());
    EXPECT_EQ(pc.Dial({"https://evil.example"}), 403);
  }
  {
    // An empty first copy does not hide a second.
    TestComputer pc(port());
    EXPECT_EQ(pc.Dial({"", "https://evil.example"}), 403);
  }
  {
    // Over 2048 bytes before the socket is ready: closed with 1009.
    TestComputer pc(port());
    ASSERT_EQ(pc.Dial(), 101);
    link::Frame f = pc.Hello();
    f.Name = std::string(2100, 'x');
    pc.Send(f);
    EXPECT_FALSE(pc.Read());
    EXPECT_EQ(pc.closeCode(), 1009);
  }
  {
    TestComputer pc(port());
    ASSERT_EQ(pc.Dial(), 101);
    pc.SendText("not json\n");
    EXPECT_FALSE(pc.Read());
    EXPECT_EQ(pc.closeCode(), 1007);
  }
}

TEST_F(HubTest, FirstFrameMustArriveInTime) {
  hubTiming t;
  t.firstFrame = 200ms;
  Start(t);
  TestComputer pc(port());
  ASSERT_EQ(pc.Dial(), 101);
  EXPECT_FALSE(pc.Read());
}

// Pongs come from the computer's reads: one that keeps reading stays online
// through many ping rounds, one that stops reading is dropped.
TEST_F(HubTest, KeepAliveDropsOnlyAComputerThatStopsAnswering) {
  hubTiming t;
  t.pingEvery = 50ms;
  // Far beyond a pong's trip on a loaded machine; the lively computer
  // answers the dozens of pings sent while the quiet one's pong is overdue.
  t.pingWait = 3s;
  Start(t);
  TestPhone phone = Phone();
  auto quiet = PairedComputer(port(), phone);
  auto lively = PairedComputer(port(), phone);
  auto answered = std::async(std::launch::async, [&] { return lively->AnswerNext("still here"); });
  auto onlineOf = [&](const std::string& id) {
    for (const auto& d : Devices(phone)) {
      if (d.at("id").as_string() == id) return d.at("online").as_bool();
    }
    return false;
  };
  EXPECT_TRUE(test::Eventually([&] { return !onlineOf(quiet->id); }))
      << "the computer that stopped reading stayed online";
  auto call = phone.Post("call", phone.Request(lively->id, lively->session, "there?"));
  EXPECT_EQ(call.status, 200);
  EXPECT_EQ(answered.get(), "there?");
  std::optional<link::Frame> f;
  while ((f = quiet->Read())) {
  }
  for (const auto& d : Devices(phone)) {
    EXPECT_EQ(d.at("online").as_bool(), d.at("id").as_string() == lively->id) << d;
  }
}

TEST_F(HubTest, SocketSlotsAreBounded) {
  hubTiming t;
  t.maxSockets = 2;
  Start(t);
  TestComputer a(port()), b(port()), c(port());
  EXPECT_EQ(a.Dial(), 101);
  EXPECT_EQ(b.Dial(), 101);
  EXPECT_EQ(c.Dial(), 503);
}

// One address gets a share of the sockets that have not spoken yet and of
// the pending pairing codes, and a computer refused a code is told why.
TEST_F(HubTest, OneAddressGetsAShareOfSilentSocketsAndPairingCodes) {
  hubTiming t;
  t.maxSilentPerAddress = 2;
  t.maxTicketsPerAddress = 2;
  Start(t);
  // Speaking gives the place back: the hub has read the hello by the time it
  // answers "revoked" to an unknown computer.
  auto speak = [](TestComputer& pc) {
    ASSERT_TRUE(pc.Send(pc.Hello()));
    auto f = pc.Read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Type, link::kTypeRevoked);
  };
  TestComputer quiet1(port()), quiet2(port()), late(port());
  ASSERT_EQ(quiet1.Dial(), 101);
  ASSERT_EQ(quiet2.Dial(), 101);
  EXPECT_EQ(late.Dial(), 429) << "127.0.0.1 holds two sockets that said nothing";
  speak(quiet1);
  ASSERT_EQ(late.Dial(), 101);
  speak(quiet2);
  speak(late);

  TestComputer a(port()), b(port()), c(port());
  EXPECT_FALSE(a.StartPairing().empty());
  EXPECT_FALSE(b.StartPairing().empty());
  EXPECT_TRUE(c.StartPairing().empty()) << "a third pending code for one address";
  EXPECT_EQ(c.closeCode(), 1013) << "told to try again later, not left to guess";
}

TEST_F(HubTest, FullRegistryRefusesNewPairingsAndSaysSo) {
  hubTiming t;
  t.maxDevices = 1;
  Start(t);
  TestPhone phone = Phone();
  auto first = PairedComputer(port(), phone);
  TestComputer pc(port());
  EXPECT_TRUE(pc.StartPairing().empty());
  EXPECT_EQ(pc.closeCode(), 1013);
  EXPECT_EQ(Devices(phone).size(), 1u);
}

// Open connections are bounded per address; at the server's own limit the
// connection that only waits for its next request makes room.
TEST(Connections, BoundedPerAddressAndIdleOnesMakeRoom) {
  TempDir tmp;
  Options o;
  o.Site = kHubSite;
  o.Store = (tmp.Path() / "devices.json").string();
  const std::string health = "GET /mobile/health HTTP/1.1\r\nHost: x\r\n\r\n";
  {
    ListenOptions lo;
    lo.maxConnectionsPerAddress = 2;
    TestHub hub(o, lo);
    fixture::KeptAlive a(hub.port()), b(hub.port()), c(hub.port());
    EXPECT_EQ(a.Exchange(health).status, 200);
    EXPECT_EQ(b.Exchange(health).status, 200);
    EXPECT_EQ(c.Exchange(health).status, 0) << "a third connection from 127.0.0.1";
  }
  ListenOptions lo;
  lo.maxConnections = 2;
  TestHub hub(o, lo);
  fixture::KeptAlive a(hub.port()), b(hub.port());
  ASSERT_EQ(a.Exchange(health).status, 200);
  ASSERT_EQ(b.Exchange(health).status, 200);
  // Both wait idle once the hub has gone back to reading them; until then a
  // newcomer is turned away, so it tries again, within a safety net.
  int served = 0;
  for (auto until = Clock::now() + 20s; served != 200 && Clock::now() < until;) {
    fixture::KeptAlive c(hub.port());
    served = c.Exchange(health).status;
  }
  EXPECT_EQ(served, 200);
  int alive = (a.Exchange(health).status == 200) + (b.Exchange(health).status == 200);
  EXPECT_EQ(alive, 1) << "one idle connection was closed to make room";
}

TEST_F(HubTest, ReadySocketTakesLargeResponses) {
  TestPhone phone = Phone();
  auto pc = PairedComputer(port(), phone);
  const std::string big(40000, 'q');
  auto req = phone.Request(pc->id, pc->session, big);
  auto call = std::async(std::launch::async, [&] { return phone.Post("call", req); });
  EXPECT_EQ(pc->AnswerNext(std::string(1 << 20, 'r')), big);
  // The request came as one frame: cut into small ones it costs the
  // computer a read for each.
  EXPECT_LE(pc->lastReads(), 8);
  auto answer = call.get();
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(phone.Open(*link::DecodeFrame(answer.body))->size(), size_t{1} << 20);
}

TEST_F(HubTest, CallRefusals) {
  TestPhone phone = Phone();
  auto pc = PairedComputer(port(), phone);
  TestPhone stranger = Phone();
  auto good = [&] { return phone.Request(pc->id, pc->session, "x"); };
  struct Case {
    const char* what;
    TestPhone* who;
    std::function<void(link::Frame&)> edit;
    int want;
  };
  const Case cases[] = {
      {"foreign phone", &stranger, [](link::Frame&) {}, 404},
      {"unknown device", &phone, [](link::Frame& f) { f.ID = link::Random(16); }, 404},
      {"old session", &phone, [](link::Frame& f) { f.Session = link::Random(16); }, 409},
      {"bad rid", &phone, [](link::Frame& f) { f.RID = "1"; }, 400},
      {"not a request", &phone, [](link::Frame& f) { f.Type = "response"; }, 400},
      {"box of 39 bytes", &phone, [](link::Frame& f) { f.Box = std::string(39, 'A'); }, 400},
      {"box over 65536", &phone, [](link::Frame& f) { f.Box = std::string(65537, 'A'); }, 400},
  };
  for (const auto& c : cases) {
    link::Frame f = good();
    c.edit(f);
    auto a = c.who->Post("call", f);
    EXPECT_EQ(a.status, c.want) << c.what;
    EXPECT_EQ(a.body, "{\"type\":\"\"}\n") << c.what;
  }
  // A box of characters that the message to the computer must escape: it
  // fits the phone's body, but would grow past what a computer reads and
  // end its connection.
  link::Frame wide = good();
  wide.Box = "BOX";
  std::string body = link::EncodeFrame(wide);
  body.replace(body.find("\"BOX\""), 5, "\"" + std::string(20000, '<') + "\"");
  EXPECT_EQ(phone.Post("call", body).status, 400);
  // A box of exactly 40 bytes is forwarded.
  link::Frame f = good();
  f.Box = std::string(40, 'A');
  auto call = std::async(std::launch::async, [&] { return phone.Post("call", f); });
  auto seen = pc->Read();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Box, f.Box);
  link::Frame resp = *seen;
  resp.Type = "response";
  resp.Box = "opaque";
  pc->Send(resp);
  EXPECT_EQ(call.get().status, 200);
}

TEST_F(HubTest, CallsInFlightAreBoundedAndTimeOut) {
  hubTiming t;
  t.callWait = 1500ms;
  Start(t);
  TestPhone phone = Phone();
  auto pc = PairedComputer(port(), phone);
  std::vector<link::Frame> reqs;
  for (int i = 0; i < 8; ++i) reqs.push_back(phone.Request(pc->id, pc->session, "q"));
  std::vector<std::future<fixture::HttpAnswer>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] { return phone.Post("call", reqs[i]); }));
  }
  // The computer has all eight before the ninth is tried.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(pc->Read());
  EXPECT_EQ(phone.Post("call", phone.Request(pc->id, pc->session, "q")).status, 429);
  for (auto& c : calls) EXPECT_EQ(c.get().status, 504);

  // A duplicate rid is refused while the first waits; a late answer is dropped.
  auto first = phone.Request(pc->id, pc->session, "q");
  auto waiting = std::async(std::launch::async, [&] { return phone.Post("call", first); });
  auto seen = pc->Read();
  ASSERT_TRUE(seen);
  EXPECT_EQ(phone.Post("call", first).status, 429);
  EXPECT_EQ(waiting.get().status, 504);
  link::Frame late = *seen;
  late.Type = "response";
  pc->Send(late);
  // The socket stays usable.
  auto next = phone.Request(pc->id, pc->session, "again");
  auto ok = std::async(std::launch::async, [&] { return phone.Post("call", next); });
  EXPECT_EQ(pc->AnswerNext("fine"), "again");
  EXPECT_EQ(ok.get().status, 200);
}

// A phone's TLS connection of the test's own making (the certificate is not
// checked). Hanging up is what a well-behaved client does: close_notify
// first, then the TCP close.
class TlsPhoneConnection {
 public:
  // Connects to 127.0.0.1:port and sends `raw`; false when any step failed.
  bool Send(uint16_t port, const std::string& raw) {
    boost::system::error_code ec;
    stream_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) stream_.handshake(ssl::stream_base::client, ec);
    if (!ec) asio::write(stream_, asio::buffer(raw), ec);
    return !ec;
  }
  // Sends `raw` on the open connection.
  bool More(const std::string& raw) {
    boost::system::error_code ec;
    asio::write(stream_, asio::buffer(raw), ec);
    return !ec;
  }
  // Reads one whole answer; status 0 when none came whole.
  fixture::HttpAnswer Receive() {
    boost::beast::flat_buffer buf;
    boost::beast::http::response<boost::beast::http::string_body> res;
    fixture::HttpAnswer a;
    boost::beast::http::async_read(stream_, buf, res, [&](boost::system::error_code ec, size_t) {
      if (ec) return;
      a.status = static_cast<int>(res.result_int());
      a.body = res.body();
    });
    ioc_.restart();
    ioc_.run_for(test::kHangGuard);
    return a;
  }
  // Sends close_notify and, a moment later (so that the hub sees it on its
  // own first), closes the socket.
  void HangUp() {
    // The hub does not answer our close_notify while the call waits, so the
    // shutdown is abandoned once ours has gone out.
    stream_.async_shutdown([](boost::system::error_code) {});
    ioc_.run_for(100ms);
    boost::system::error_code ec;
    stream_.next_layer().close(ec);
  }

 private:
  // TLS 1.2 ends its handshake with nothing unread, so the close is a plain
  // end of stream (unread session tickets of TLS 1.3 would make it a reset,
  // which the hub notices anyway).
  static ssl::context Tls12() {
    ssl::context tls(ssl::context::tls_client);
    SSL_CTX_set_max_proto_version(tls.native_handle(), TLS1_2_VERSION);
    return tls;
  }
  asio::io_context ioc_;
  ssl::context tls_ = Tls12();
  ssl::stream<tcp::socket> stream_{ioc_, tls_};
};

// A computer that stops reading while phones give up on their calls: what
// the hub still holds for it is bounded by the calls that wait, not by how
// many phones gave up. Only requests already on their way reach it later.
// A call of `body` to `pc`, sent whole, after which the phone stops sending:
// the hub takes that as a hang-up. Returns the hub's answer.
std::string CallAndHangUp(uint16_t port, TestPhone& phone, const TestComputer& pc,
                          const std::string& body) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return "connect failed";
  asio::write(sock, asio::buffer(phone.PostText("call", phone.Request(pc.id, pc.session, body))),
              ec);
  if (ec) return "write failed";
  sock.shutdown(tcp::socket::shutdown_send, ec);
  std::string answer;
  asio::read(sock, asio::dynamic_buffer(answer), ec);
  return answer;
}

TEST_F(HubTest, RequestsOfEndedCallsAreNotKeptForASlowComputer) {
  hubTiming t;
  t.write = 60s;  // the stalled socket stays open through the flood
  // The stalled computer answers no ping either; on a slow machine the
  // flood outlasts the product's ping and pong times, and the hub would
  // rightly drop the computer before the test is done.
  t.pingEvery = test::kHangGuard;
  Start(t);
  TestPhone phone = Phone();
  auto pc = PairedComputer(port(), phone);
  constexpr int kGivenUp = 400;  // about 24 MB of requests
  const std::string big(45000, 'x');
  for (int i = 0; i < kGivenUp; ++i) {
    // The hang-up is answered 504, which shows the request was forwarded.
    std::string answer = CallAndHangUp(port(), phone, *pc, big);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 504")) << i << ": " << answer.substr(0, 40);
  }
  auto live = std::async(std::launch::async, [&] {
    return phone.Post("call", phone.Request(pc->id, pc->session, "live"));
  });
  int stale = 0;
  for (std::string got; (got = pc->AnswerNext("fine")) != "live"; ++stale) {
    ASSERT_EQ(got, big) << "after " << stale << " requests";
  }
  EXPECT_LT(stale, kGivenUp / 2) << "requests of ended calls still reached the computer";
  EXPECT_EQ(live.get().status, 200);
}

// A write that stalls after a ping has gone out is cut off at its own
// limit, not at the ping's, which waits for the pong and is far later here.
TEST_F(HubTest, StalledWriteAfterAPingEndsAtTheWriteLimit) {
  hubTiming t;
  t.write = 1s;
  t.pingEvery = 1500ms;  // after the last frame of the pairing is past its limit
  t.pingWait = 60s;
  Start(t);
  TestPhone phone = Phone();
  auto pc = PairedComputer(port(), phone);
  // A ping goes out 1.5 s after the pairing's last frame; nobody reads it.
  // Waiting longer than that is the point here, not a guess at the machine.
  std::this_thread::sleep_for(2500ms);
  const std::string big(45000, 'x');
  bool offline = false;
  for (int i = 0; i < 400 && !offline; ++i) {
    // Each request is written until the computer's buffers are full.
    offline = CallAndHangUp(port(), phone, *pc, big).starts_with("HTTP/1.1 409");
  }
  // Within a few write limits, far short of the ping's minute.
  offline = offline || test::Eventually(
                           [&] {
                             return phone.Post("devices", "{}").body.find("\"online\":false") !=
                                    std::string::npos;
                           },
                           30s);
  EXPECT_TRUE(offline) << "the stalled socket waits for the ping's limit";
}

// Calls over TLS that may wait a minute, to a computer paired with `phone`.
class TlsCallTest : public HubTest {
 protected:
  void SetUp() override {
    hubTiming t;
    t.callWait = 60s;
    Start(t);
    tlsPort = ListenTls();
    ASSERT_NE(tlsPort, 0);
    phone.emplace(Phone());
    pc = PairedComputer(port(), *phone);
  }
  uint16_t tlsPort = 0;
  std::optional<TestPhone> phone;
  std::unique_ptr<TestComputer> pc;
};

// A phone that hangs up ends its call over TLS too, where its close_notify
// arrives before the end of the stream: its slot is free again long before
// the call's own time-out.
TEST_F(TlsCallTest, CallsOfPhonesThatHangUpEnd) {
  for (int i = 0; i < 8; ++i) {
    TlsPhoneConnection c;
    ASSERT_TRUE(
        c.Send(tlsPort, phone->PostText("call", phone->Request(pc->id, pc->session, "gone"))));
    // Forwarded: the call holds a slot and waits, its request read, when the
    // phone hangs up.
    ASSERT_TRUE(pc->Read());
    c.HangUp();
  }
  // The hub notices each hang-up on its own time; until then a ninth call is
  // turned away. It must get through well within the calls' minute.
  // The computer answers the first call that reaches it, whenever that is.
  auto answered = std::async(std::launch::async, [&] { return pc->AnswerNext("fine"); });
  bool through = test::Eventually(
      [&] {
        return phone->Post("call", phone->Request(pc->id, pc->session, "here")).status == 200;
      },
      30s);
  EXPECT_TRUE(through) << "the slots of the phones that hung up stayed taken";
  if (!through) pc->Close();
  EXPECT_EQ(answered.get(), through ? "here" : "");
}

// A TLS phone that sends its next request while a call waits keeps the
// socket readable; watching for its hang-up must not spin on that.
TEST_F(TlsCallTest, PipelinedBytesWaitWithoutSpinning) {
  TlsPhoneConnection c;
  ASSERT_TRUE(c.Send(tlsPort, phone->PostText("call", phone->Request(pc->id, pc->session, "q"))));
  ASSERT_TRUE(pc->Read());  // forwarded: the call waits
  ASSERT_TRUE(c.More("GET /mobile/health HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The process's processor time while the call goes on waiting: a spinning
  // watch takes a whole core.
  const std::clock_t before = std::clock();
  std::this_thread::sleep_for(1s);
  const double used = static_cast<double>(std::clock() - before) / CLOCKS_PER_SEC;
  EXPECT_LT(used, 0.3) << "processor seconds used in one second of waiting";
}

// An answer larger than one TLS record (16 KiB) arrives whole: the hub's
// header-and-body write must not stop after the header.
TEST_F(HubTest, LargeAnswersArriveWholeOverTls) {
  uint16_t tlsPort = ListenTls();
  ASSERT_NE(tlsPort, 0);
  TestPhone phone = Phone();
  auto pc = PairedComputer(port(), phone);
  TlsPhoneConnection c;
  ASSERT_TRUE(c.Send(tlsPort, phone.PostText("call", phone.Request(pc->id, pc->session, "big"))));
  const std::string big(40000, 'b');
  EXPECT_EQ(pc->AnswerNext(big), "big");
  auto a = c.Receive();
  ASSERT_EQ(a.status, 200);
  auto frame = link::DecodeFrame(a.body);
  ASSERT_TRUE(frame) << a.body.size();
  auto opened = phone.Open(*frame);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, big);
}

TEST_F(HubTest, NewerSocketReplacesTheOlderOne) {
  TestPhone phone = Phone();
  auto pc = PairedComputer(port(), phone);
  std::string old_session = pc->session;
  auto pending_req = phone.Request(pc->id, old_session, "q");
  auto pending = std::async(std::launch::async, [&] { return phone.Post("call", pending_req); });
  ASSERT_TRUE(pc->Read());

  TestComputer second(port());
  second.id = pc->id;
  second.secret = pc->secret;
  second.owner = pc->owner;
  second.keys = std::move(pc->keys);
  ASSERT_TRUE(second.Connect());
  EXPECT_EQ(pending.get().status, 409);
  EXPECT_FALSE(pc->Read());  // the older socket was closed

  EXPECT_EQ(phone.Post("call", phone.Request(pc->id, old_session, "q")).status, 409);
  auto fresh = phone.Request(second.id, second.session, "new");
  auto call = std::async(std::launch::async, [&] { return phone.Post("call", fresh); });
  EXPECT_EQ(second.AnswerNext("ok"), "new");
  EXPECT_EQ(call.get().status, 200);
}

TEST_F(HubTest, ResponseForAnotherSessionDisconnects) {
  TestPhone phone = Phone();
  auto pc = PairedComputer(port(), phone);
  auto req = phone.Request(pc->id, pc->session, "q");
  auto call = std::async(std::launch::async, [&] { return phone.Post("call", req); });
  auto seen = pc->Read();
  ASSERT_TRUE(seen);
  link::Frame resp = *seen;
  resp.Type = "response";
  resp.Session = link::Random(16);
  pc->Send(resp);
  EXPECT_EQ(call.get().status, 409);
  EXPECT_FALSE(pc->Read());
}

TEST_F(HubTest, ForgetRevokesAnOnlineComputer) {
  TestPhone phone = Phone();
  auto pc = PairedComputer(port(), phone);
  TestPhone stranger = Phone();
  link::Frame f;
  f.ID = pc->id;
  EXPECT_EQ(stranger.Post("forget", f).status, 404);
  auto a = phone.Post("forget", f);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{}\n");
  auto revoked = pc->Read();
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->Type, "revoked");
  EXPECT_FALSE(pc->Read());
  EXPECT_TRUE(Devices(phone).empty());
  EXPECT_EQ(phone.Post("forget", f).status, 404);

  TestComputer again(port());
  ASSERT_EQ(again.Dial(), 101);
  again.id = pc->id;
  again.secret = pc->secret;
  again.Send(again.Hello());
  auto r = again.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Type, "revoked");
}

// A save that fails changes nothing: the forgotten computer stays paired and
// online, a new pairing is not registered, and the next save works again.
TEST_F(HubTest, FailedSavesLeaveTheRegistryAsItWas) {
  namespace fs = std::filesystem;
  TestPhone phone = Phone();
  auto pc = PairedComputer(port(), phone);
  // A folder where the file belongs: the rename over it fails.
  fs::remove(store());
  fs::create_directory(store());
  link::Frame f;
  f.ID = pc->id;
  EXPECT_EQ(phone.Post("forget", f).status, 503);
  ASSERT_EQ(Devices(phone).size(), 1u);
  EXPECT_TRUE(Devices(phone)[0].at("online").as_bool());

  TestComputer next(port());
  auto code = next.StartPairing();
  ASSERT_FALSE(code.empty());
  ASSERT_EQ(phone.Claim(code).status, 200);
  EXPECT_FALSE(next.FinishPairing());
  EXPECT_EQ(Devices(phone).size(), 1u);

  fs::remove(store());
  EXPECT_EQ(phone.Post("forget", f).status, 200);
  EXPECT_TRUE(Devices(phone).empty());
  EXPECT_EQ(ReadRegistryText(), "{}");
}

TEST_F(HubTest, LocalModeServesOnlyItsOwnComputer) {
  std::string local = link::Random(16);
  Start({}, local);
  TestComputer stranger(port());
  EXPECT_EQ(stranger.StartPairing(), "");  // another ID gets no code
  TestComputer own(port());
  own.id = local;
  EXPECT_EQ(own.StartPairing().size(), 12u);
  EXPECT_EQ(
      fixture::RawHttp(port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").status,
      404);
}

// A hub whose connections are spread over two single-threaded workers, with
// one phone and two computers paired, each computer on another thread.
class HubWorkers : public ::testing::Test {
 protected:
  void SetUp() override {
    o_.Site = kHubSite;
    o_.Store = (tmp_.Path() / "devices.json").string();
    lo_.workers = pool_.Executors();
    hub_ = std::make_unique<TestHub>(o_, lo_);
    ASSERT_TRUE(hub_->ok());
    phone_ = std::make_unique<TestPhone>(hub_->port(), kHubSite);
    pcs_.push_back(PairedComputer(hub_->port(), *phone_));
    // Connections go to the workers in turn (a pairing takes two); pair until
    // a computer lands elsewhere, with a spare connection in between.
    for (int i = 0; i < 4 && pcs_.size() < 2; ++i) {
      fixture::RawHttp(hub_->port(),
                       "GET /mobile/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      auto pc = PairedComputer(hub_->port(), *phone_);
      if (contextOf(pc->id) != contextOf(pcs_[0]->id)) pcs_.push_back(std::move(pc));
    }
    ASSERT_EQ(pcs_.size(), 2u);
  }

  void TearDown() override {
    for (auto& t : answering_) t.join();
  }

  const asio::execution_context* contextOf(const std::string& id) {
    auto ex = hub_->server().hub().homeOf(id);
    return ex ? &asio::query(*ex, asio::execution::context) : nullptr;
  }

  // Computer i answers its next `calls[i]` requests, naming itself.
  void Answer(std::vector<int> calls) {
    for (size_t i = 0; i < pcs_.size(); ++i) {
      answering_.emplace_back([&pc = pcs_[i], calls = calls[i]] {
        for (int i = 0; i < calls; ++i) {
          auto f = pc->Read();
          if (!f) return;
          link::Frame r = *f;
          r.Type = "response";
          r.Box = "answer-from-" + pc->id + "-" + std::string(40, 'x');
          pc->Send(r);
        }
      });
    }
  }

  // `a` must be `pc`'s answer to `req`.
  static void ExpectAnswer(const fixture::HttpAnswer& a, const TestComputer& pc,
                           const link::Frame& req) {
    ASSERT_EQ(a.status, 200);
    auto f = link::DecodeFrame(a.body);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->RID, req.RID);
    EXPECT_TRUE(f->Box.starts_with("answer-from-" + pc.id));
  }

  Pool pool_{2};
  TempDir tmp_;
  Options o_;
  ListenOptions lo_;
  std::unique_ptr<TestHub> hub_;
  std::unique_ptr<TestPhone> phone_;
  std::vector<std::unique_ptr<TestComputer>> pcs_;
  std::vector<std::thread> answering_;
};

// A phone's kept-alive connection follows the computer it calls to that
// computer's thread. Calls alternating between computers on different threads
// must all get their own answers, on the same connection, before and after
// the moves stop.
TEST_F(HubWorkers, KeptAliveCallsFollowTheirComputerAcrossThreads) {
  constexpr int kRounds = 6;  // more moves than a connection may make
  Answer({kRounds, kRounds});
  fixture::KeptAlive conn(hub_->port());
  for (int i = 0; i < kRounds; ++i) {
    for (auto& pc : pcs_) {
      SCOPED_TRACE("round " + std::to_string(i));
      link::Frame req = phone_->Request(pc->id, pc->session, "q");
      ExpectAnswer(phone_->PostOn(conn, "call", req), *pc, req);
    }
  }
}

// A connection per call starts where the phone's previous call went: the
// same computer again, or the other one on another thread, which the call
// must still reach.
TEST_F(HubWorkers, ConnectionPerCallReachesItsComputerWhereverItStarts) {
  const std::vector<int> order = {0, 0, 1, 1, 0, 1, 0};
  Answer({static_cast<int>(std::count(order.begin(), order.end(), 0)),
          static_cast<int>(std::count(order.begin(), order.end(), 1))});
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE("call " + std::to_string(i));
    auto& pc = *pcs_[order[i]];
    link::Frame req = phone_->Request(pc.id, pc.session, "q");
    ExpectAnswer(phone_->Post("call", req), pc, req);
  }
}

}  // namespace
}  // namespace pellio::relay
