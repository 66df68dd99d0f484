/*
 * Runs a hub on background threads and drives it over real loopback sockets from the test's own
 * thread. Pairing is a fixed exchange: the computer dials and sends "pair", the phone posts the
 * code it got back, and the computer reads "claim", answers "confirm" and waits for "ready". Both
 * ends then hold derived keys, with Up sealing requests and Down sealing responses. Phone calls
 * are plain blocking HTTP, while each computer has an io_context and thread of its own whose
 * coroutines are turned into blocking calls. Unexpected trouble is mostly reported as a recorded
 * test failure plus an empty or zero result.
 */
#include "relay/harness.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/text.h"
#include "support/wait.h"

namespace pellio::relay::fixture {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto kGuard = test::kHangGuard;
constexpr size_t kReadPieceMaxBytes = 1 << 20;

// A failure leaves server_ empty or port_ at 0, which ok() reports, so a test should check ok()
// before using server().
TestHub::TestHub(Options opts, ListenOptions listen) {
  // The guard comes before the threads, because run() returns at once on an io_context that has no
  // work.
  work_.emplace(ioc_.get_executor());
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  auto s = Server::New(std::move(opts));
  if (!s) {
    ADD_FAILURE() << "Server::New: " << s.error().Text();
    return;
  }
  server_ = *s;
  port_ = Listen(std::move(listen));
}

// Overrides whatever address and port the caller set: port 0 lets the system pick a free one, and
// the number picked is returned. port_ is left alone, so port() keeps naming the constructor's
// listener.
uint16_t TestHub::Listen(ListenOptions listen) {
  if (!server_) return 0;
  listen.address = "127.0.0.1";
  listen.port = 0;
  auto p = (*server_)->Start(ioc_.get_executor(), listen);
  if (!p) ADD_FAILURE() << "Start: " << p.error().Text();
  return p ? *p : 0;
}

// Stops the server first and then drops the work guard, so that run() can end by itself once the
// last handler is done. The threads are joined here because destroying a joinable std::thread
// terminates the process.
TestHub::~TestHub() {
  if (server_) (*server_)->Stop();
  work_.reset();
  // Let the closed connections wind down, then stop whatever is left.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // stopped() turns true when the context runs out of work, so a quiet hub ends this loop early
  // instead of using the full two seconds.
  while (!ioc_.stopped() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ioc_.stop();
  for (auto& t : threads_) t.join();
}

HttpAnswer RawHttp(uint16_t port, const std::string& raw) {
  HttpAnswer out;
  asio::io_context ioc;
  tcp::socket sock(ioc);
  boost::system::error_code ec;
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return out;
  asio::write(sock, asio::buffer(raw), ec);
  if (ec) return out;
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  // 64 MiB, above Beast's default limit for responses; a longer body makes the read fail.
  p.body_limit(64 * 1024 * 1024);
  http::read(sock, buf, p, ec);
  if (ec && ec != http::error::end_of_stream) return out;
  auto& res = p.get();
  out.status = res.result_int();
  out.body = res.body();
  // Keys keep the spelling the hub sent, and a repeated header leaves only its last value.
  for (const auto& h : res) out.headers[std::string(h.name_string())] = std::string(h.value());
  return out;
}

// ---------------------------------------------------------------------------

TestPhone::TestPhone(uint16_t port, std::string origin, std::string token)
    : port_(port),
      origin_(std::move(origin)),
      token_(token.empty() ? std::string(kTokenPrefix) + link::Random(32) : std::move(token)),
      key_(*crypto::PrivateKey::Generate()) {}

// Uses the same "Bearer" value that BuildPost sends, so the result can be compared with the owner
// the hub reports. It is 0 when identify does not accept the token.
int64_t TestPhone::owner() const {
  auto who = identify("Bearer " + token_);
  return who ? who->owner : 0;
}

std::string TestPhone::publicKey() const { return link::PublicText(key_.PublicHalf()); }

// `extra` is either empty or whole header lines, each ending in \r\n, since it is pasted in
// directly before Content-Length. The length counts bytes: a body of "{}" gives 2.
static std::string BuildPost(const std::string& origin, const std::string& method,
                             const std::string& token, const std::string& body,
                             const std::string& extra, bool close = true) {
  return "POST /mobile/api/" + method + " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin +
         "\r\nContent-Type: application/json\r\nAuthorization: Bearer " + token + "\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n" + body;
}

// `buf` lives as long as the connection because a read may take in bytes beyond the current
// answer, which the next read needs. `ioc` is declared before the socket built on it.
struct KeptAlive::Impl {
  asio::io_context ioc;
  tcp::socket sock{ioc};
  beast::flat_buffer buf;
  bool ok = false;
};

KeptAlive::KeptAlive(uint16_t port) : impl_(std::make_unique<Impl>()) {
  boost::system::error_code ec;
  impl_->sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  impl_->ok = !ec;
}

// Defined here, where Impl is complete, as unique_ptr needs that to delete it.
KeptAlive::~KeptAlive() = default;

// The first failed write or read clears `ok` for good, and later calls return status 0 without
// touching the socket. Headers are not filled in.
HttpAnswer KeptAlive::Exchange(const std::string& raw) {
  HttpAnswer out;
  if (!impl_->ok) return out;
  boost::system::error_code ec;
  asio::write(impl_->sock, asio::buffer(raw), ec);
  http::response_parser<http::string_body> p;
  p.body_limit(64 * 1024 * 1024);
  if (!ec) http::read(impl_->sock, impl_->buf, p, ec);
  if (ec) {
    impl_->ok = false;
    return out;
  }
  out.status = p.get().result_int();
  out.body = p.get().body();
  return out;
}

HttpAnswer TestPhone::PostOn(KeptAlive& connection, const std::string& method,
                             const link::Frame& f) {
  // Passing false leaves out "Connection: close", and HTTP/1.1 then keeps the connection open by
  // default.
  return connection.Exchange(BuildPost(origin_, method, token_, link::EncodeFrame(f), "", false));
}

HttpAnswer TestPhone::Post(const std::string& method, const std::string& body) {
  return RawHttp(port_, BuildPost(origin_, method, token_, body, ""));
}

std::string TestPhone::PostText(const std::string& method, const link::Frame& f) const {
  return BuildPost(origin_, method, token_, link::EncodeFrame(f), "");
}

HttpAnswer TestPhone::PostFrom(const std::string& ip, const std::string& method,
                               const std::string& body) {
  return RawHttp(port_, BuildPost(origin_, method, token_, body, "X-Real-IP: " + ip + "\r\n"));
}

// Derives from the ID and owner in the reply, the same two values the computer uses in
// FinishPairing, so both sides reach the same check. The answer is returned whatever happens; if
// decoding or deriving fails, the earlier keys stay.
HttpAnswer TestPhone::Claim(const std::string& code) {
  link::Frame f;
  f.Code = code;
  f.Public = publicKey();
  auto a = Post("claim", f);
  if (a.status == 200) {
    auto r = link::DecodeFrame(a.body);
    if (r) {
      deviceID_ = r->ID;
      auto d = endpoint::Derive(key_, r->Public, r->ID, r->Owner);
      if (d) {
        keys_ = std::move(d->keys);
        check_ = d->check;
      }
    }
  }
  return a;
}

// The header fields are filled in before sealing because seal takes the frame along with the
// plaintext. Before a successful Claim the frame comes back without a sealed box. `At` is the
// system time, which FakeClock does not move.
link::Frame TestPhone::Request(const std::string& id, const std::string& session,
                               const std::string& plaintext, std::string rid) {
  link::Frame f;
  f.Type = std::string(link::kTypeRequest);
  f.ID = id;
  f.Session = session;
  f.RID = std::move(rid);
  f.At = endpoint::SystemNowUnix();
  if (!keys_) return f;
  auto sealed = endpoint::seal(keys_->Up.View(), plaintext, f);
  return sealed ? *sealed : f;
}

Result<std::string> TestPhone::Open(const link::Frame& response) {
  if (!keys_) return Fail("not paired");
  return endpoint::openBox(keys_->Down.View(), response);
}

// ---------------------------------------------------------------------------

struct TestComputer::Impl {
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  websocket::stream<beast::tcp_stream> ws{ioc};
  uint16_t port;
};

// `f` starts a coroutine on ioc and returns its future. On a time-out the socket is closed, so the
// pending operation ends with an error and get() returns its failure value instead of blocking on.
// Call it from outside the ioc thread, which would otherwise wait for itself.
template <class F>
auto TestComputer::Run(F&& f) -> decltype(f().get()) {
  auto fut = f();
  if (fut.wait_for(kGuard) != std::future_status::ready) {
    ADD_FAILURE() << "the hub did not answer in time";
    // Posted because the stream is in use on the ioc thread and must not be touched from this one.
    asio::post(impl_->ioc, [this] { beast::get_lowest_layer(impl_->ws).close(); });
  }
  return fut.get();
}

TestComputer::TestComputer(uint16_t port)
    : key(*crypto::PrivateKey::Generate()), impl_(std::make_unique<Impl>()) {
  impl_->port = port;
  impl_->work.emplace(impl_->ioc.get_executor());
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

// The thread must be joined before impl_ is destroyed, since it runs the context held there.
TestComputer::~TestComputer() {
  Close();
  impl_->work.reset();
  impl_->ioc.stop();
  impl_->thread.join();
}

// Returns -1 when the TCP connection fails, 101 for an accepted upgrade, and the hub's HTTP status
// when it declines, such as 403 or 503.
int TestComputer::Dial(std::vector<std::string> origins) {
  return Run([&] {
    return asio::co_spawn(
        impl_->ioc,
        [this, origins]() -> awaitable<int> {
          auto& ws = impl_->ws;
          auto [ec] = co_await beast::get_lowest_layer(ws).async_connect(
              tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port),
              asio::as_tuple(asio::use_awaitable));
          if (ec) co_return -1;
          if (!origins.empty()) {
            ws.set_option(
                websocket::stream_base::decorator([origins](websocket::request_type& req) {
                  // insert adds a field where set would replace it, so two origins go out as two
                  // Origin lines, even if the first is empty.
                  for (const auto& o : origins) req.insert(http::field::origin, o);
                }));
          }
          ws.read_message_max(8 * 1024 * 1024);
          websocket::response_type res;
          auto [hec] = co_await ws.async_handshake(res, "127.0.0.1", "/mobile/api/connect",
                                                   asio::as_tuple(asio::use_awaitable));
          co_return hec ? res.result_int() : 101;
        },
        asio::use_future);
  });
}

bool TestComputer::SendText(const std::string& text) {
  return Run([&] {
    return asio::co_spawn(
        impl_->ioc,
        [this, text]() -> awaitable<bool> {
          impl_->ws.text(true);
          auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(text),
                                                        asio::as_tuple(asio::use_awaitable));
          co_return !ec;
        },
        asio::use_future);
  });
}

bool TestComputer::Send(const link::Frame& f) { return SendText(link::EncodeFrameMessage(f)); }

// Empty both for a failed read and for text that is no frame, but only the latter is recorded as a
// failure here.
std::optional<link::Frame> TestComputer::Read() {
  auto text = Run([&] {
    return asio::co_spawn(
        impl_->ioc,
        [this]() -> awaitable<std::optional<std::string>> {
          beast::flat_buffer buf;
          // Piece by piece, to count them: a piece never spans two frames.
          lastReads_ = 0;
          do {
            auto [ec, n] = co_await impl_->ws.async_read_some(buf, kReadPieceMaxBytes,
                                                              asio::as_tuple(asio::use_awaitable));
            if (ec) {
              closeCode_ = impl_->ws.reason().code;
              co_return std::nullopt;
            }
            // A message sent in three WebSocket frames counts at least 3; one large frame may also
            // take several reads.
            ++lastReads_;
          } while (!impl_->ws.is_message_done());
          co_return beast::buffers_to_string(buf.data());
        },
        asio::use_future);
  });
  if (!text) return std::nullopt;
  auto f = link::DecodeFrame(*text);
  if (!f) {
    ADD_FAILURE() << "hub sent a non-frame: " << *text;
    return std::nullopt;
  }
  return *f;
}

// Drops the TCP connection without a WebSocket close handshake, which also ends a pending read.
// Errors are ignored, so the destructor can call it again on a closed socket.
void TestComputer::Close() {
  std::promise<void> done;
  asio::post(impl_->ioc, [this, &done] {
    beast::error_code ec;
    beast::get_lowest_layer(impl_->ws).socket().close(ec);
    done.set_value();
  });
  done.get_future().wait_for(kGuard);
}

link::Frame TestComputer::Hello() const {
  link::Frame f;
  f.Type = std::string(link::kTypeHello);
  f.ID = id;
  f.Secret = secret;
  f.Session = session;
  return f;
}

link::Frame TestComputer::Pair() const {
  link::Frame f;
  f.Type = std::string(link::kTypePair);
  f.ID = id;
  f.Name = name;
  f.OS = "windows";
  f.Public = link::PublicText(key.PublicHalf());
  f.Secret = secret;
  f.Session = session;
  return f;
}

// Leaves the socket open and waiting, so the phone's claim has to come between this and
// FinishPairing.
std::string TestComputer::StartPairing() {
  if (Dial() != 101 || !Send(Pair())) return {};
  auto f = Read();
  if (!f || f->Type != link::kTypeCode) return {};
  return f->Code;
}

// The keys and owner are stored before "ready" arrives, so they may be set even when this returns
// false.
bool TestComputer::FinishPairing() {
  auto claim = Read();
  if (!claim || claim->Type != link::kTypeClaim) return false;
  auto d = endpoint::Derive(key, claim->Public, id, claim->Owner);
  if (!d) return false;
  keys = std::move(d->keys);
  check = d->check;
  owner = claim->Owner;
  link::Frame confirm;
  confirm.Type = std::string(link::kTypeConfirm);
  confirm.Owner = owner;
  if (!Send(confirm)) return false;
  auto ready = Read();
  return ready && ready->Type == link::kTypeReady && ready->Owner == owner;
}

// `owner` must already hold the paired owner: on a fresh object it is 0, and a "ready" for any
// other owner counts as failure.
bool TestComputer::Connect() {
  if (Dial() != 101 || !Send(Hello())) return false;
  auto ready = Read();
  return ready && ready->Type == link::kTypeReady && ready->Owner == owner;
}

std::string TestComputer::AnswerNext(const std::string& answer) {
  auto req = Read();
  // Kept before the checks, so a test can inspect a frame that was turned down.
  lastRequest = req;
  if (!req || req->Type != link::kTypeRequest || !keys) return {};
  auto plain = endpoint::openBox(keys->Up.View(), *req);
  if (!plain) return {};
  // ID, session, RID and time are copied from the request so that the hub can match the response
  // to the waiting call; they are set before sealing, as in TestPhone::Request.
  link::Frame resp;
  resp.Type = std::string(link::kTypeResponse);
  resp.ID = req->ID;
  resp.Session = req->Session;
  resp.RID = req->RID;
  resp.At = req->At;
  auto sealed = endpoint::seal(keys->Down.View(), answer, resp);
  if (!sealed || !Send(*sealed)) return {};
  return *plain;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed pairing
// therefore still returns a computer, with the failure recorded.
std::unique_ptr<TestComputer> PairedComputer(uint16_t port, TestPhone& phone) {
  auto c = std::make_unique<TestComputer>(port);
  std::string code = c->StartPairing();
  EXPECT_EQ(code.size(), 12u);
  auto claim = phone.Claim(code);
  EXPECT_EQ(claim.status, 200) << claim.body;
  EXPECT_TRUE(c->FinishPairing());
  EXPECT_EQ(c->check, phone.check());
  return c;
}

}  // namespace pellio::relay::fixture
