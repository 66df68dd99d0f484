/*
 * Runs a scripted WebSocket hub on the loopback address and plays the phone's part in the sealed
 * exchange. AcceptLoop gives each socket its own Serve coroutine, which reads the HTTP request,
 * numbers it, asks `admit` what to do and, after an upgrade, runs the script on a Conn and closes
 * it. The coroutines share one Impl and keep it alive, so it can outlast the FakeHub whose
 * destructor stops it. PlanClaim turns a pair frame into a Phone, whose keys SealPlain and
 * OpenResponse then use.
 */
#include "companion/session_fakehub.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <vector>

#include "crypto/crypto.h"
#include "endpoint/box.h"
#include "endpoint/window.h"

namespace pellio::companion::fixture {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

class Conn final : public HubConn {
 public:
  explicit Conn(beast::tcp_stream stream) : ws_(std::move(stream)) {}
  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

  awaitable<Result<link::Frame>> Read() override {
    // async_read appends to the buffer, so without this a message would be decoded together with
    // the one before it.
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Fail("hub read failed: " + ec.message());
    co_return link::DecodeFrame(beast::buffers_to_string(buffer_.data()));
  }

  awaitable<Status> Write(const link::Frame& f) override {
    co_return co_await WriteText(link::EncodeFrameMessage(f));
  }

  // Takes the text by value so that it lives in the coroutine's frame until the write has
  // finished; the Asio buffer only points at it.
  awaitable<Status> WriteText(std::string text) override {
    auto [ec, n] =
        co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Fail("hub write failed: " + ec.message());
    co_return Ok();
  }

  void HalfClose() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  awaitable<void> WaitGone() override {
    for (;;) {
      buffer_.clear();
      auto [ec, n] = co_await ws_.async_read(buffer_, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  awaitable<Status> WriteRaw(std::string bytes) override {
    auto [ec, n] = co_await asio::async_write(beast::get_lowest_layer(ws_), asio::buffer(bytes),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Fail("hub write failed: " + ec.message());
    co_return Ok();
  }

  awaitable<void> DrainRaw() override {
    char chunk[4096];
    for (;;) {
      auto [ec, n] = co_await beast::get_lowest_layer(ws_).async_read_some(
          asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  // `reason` may have at most 123 bytes: a close frame's payload is limited to 125, and the code
  // takes two of them.
  awaitable<void> CloseWith(uint16_t code, std::string reason) override {
    websocket::close_reason r(static_cast<websocket::close_code>(code), reason);
    co_await ws_.async_close(r, asio::as_tuple(asio::use_awaitable));
  }

  void Close() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
};

}  // namespace

struct FakeHub::Impl : std::enable_shared_from_this<Impl> {
  // Port 0 lets the system choose a free port. The acceptor is bound and listening once
  // constructed, so origin() works before AcceptLoop has run.
  Impl(asio::any_io_executor ex, Script s, Admit a)
      : strand(asio::make_strand(ex)),
        acceptor(strand, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        script(std::move(s)),
        admit(std::move(a)) {}

  // Everything of the hub runs on this strand, so scripts need no locks even
  // when the test serves the io_context from several threads.
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  Script script;
  Admit admit;
  std::atomic<int> accepted{0};
  std::atomic<bool> sawOrigin{false};
  bool stopped = false;
  // Weak, because each Serve coroutine owns its connection: Stop can reach those still alive, and
  // finished ones are not kept open.
  std::vector<std::weak_ptr<Conn>> conns;
  std::vector<std::weak_ptr<beast::tcp_stream>> raw;

  awaitable<void> AcceptLoop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec || stopped) co_return;
      asio::co_spawn(strand, Serve(self, std::move(sock)), asio::detached);
    }
  }

  static awaitable<void> Serve(std::shared_ptr<Impl> self, tcp::socket sock) {
    auto stream = std::make_shared<beast::tcp_stream>(std::move(sock));
    self->raw.push_back(stream);
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [ec, n] =
        co_await http::async_read(*stream, buf, req, asio::as_tuple(asio::use_awaitable));
    if (ec || self->stopped) co_return;
    // Counts requests, not upgrades: if the first is dropped it has still used up 1, and the next
    // request reaches `admit` and the script as 2. A connection that fails before its request is
    // read takes no number.
    int index = ++self->accepted;
    if (req.find(http::field::origin) != req.end()) self->sawOrigin = true;
    Admission a = self->admit ? self->admit(index) : Admission::kUpgrade;
    if (a == Admission::kDrop) {
      stream->socket().close();
      co_return;
    }
    if (a == Admission::kRedirect) {
      http::response<http::empty_body> res{http::status::found, req.version()};
      res.set(http::field::location, "https://relay.invalid/mobile/api/connect");
      res.prepare_payload();
      co_await http::async_write(*stream, res, asio::as_tuple(asio::use_awaitable));
      stream->socket().close();
      co_return;
    }
    auto conn = std::make_shared<Conn>(std::move(*stream));
    // Registered before the handshake, so that Stop can also cut off a client that stalls in it.
    // After the move above, the entry in `raw` no longer leads to the live socket.
    self->conns.push_back(conn);
    auto [aec] = co_await conn->ws().async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (aec || self->stopped) co_return;
    co_await self->script(index, *conn);
    conn->Close();
  }

  // Must run on the strand, where `stopped` and both lists are used. Closing the sockets makes
  // pending operations fail, which brings the waiting coroutines to their error checks.
  void Stop() {
    stopped = true;
    beast::error_code ec;
    acceptor.close(ec);
    for (auto& w : conns)
      if (auto c = w.lock()) c->Close();
    for (auto& w : raw)
      if (auto s = w.lock()) s->socket().close(ec);
  }
};

FakeHub::FakeHub(asio::any_io_executor ex, Script script, Admit admit)
    : impl_(std::make_shared<Impl>(ex, std::move(script), std::move(admit))) {
  asio::co_spawn(impl_->strand, impl_->AcceptLoop(), asio::detached);
}

FakeHub::~FakeHub() {
  // The lambda holds Impl, since the FakeHub may be gone before Stop gets its turn. If the
  // destructor already runs on the strand, dispatch calls Stop at once.
  asio::dispatch(impl_->strand, [impl = impl_] { impl->Stop(); });
}

std::string FakeHub::origin() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

int FakeHub::accepted() const { return impl_->accepted; }
bool FakeHub::sawOrigin() const { return impl_->sawOrigin; }

// The private key serves only to derive the phone's keys and is then dropped; the claim carries
// its public half. A failure to generate or derive is returned instead of a plan.
Result<ClaimPlan> PlanClaim(const link::Frame& pair, int64_t owner) {
  auto key = crypto::PrivateKey::Generate();
  if (!key) return Fail(key.error());
  auto derived = endpoint::Derive(*key, pair.Public, pair.ID, owner);
  if (!derived) return Fail(derived.error());
  ClaimPlan plan;
  plan.phone = Phone{derived->keys, derived->check, pair.ID, pair.Session, owner};
  plan.claim.Type = std::string(link::kTypeClaim);
  plan.claim.Public = link::PublicText(key->PublicHalf());
  plan.claim.Owner = owner;
  return plan;
}

// The phone seals with Up and opens with Down. The header fields are filled in first because seal
// receives them along with the plaintext.
link::Frame SealPlain(const Phone& p, std::string_view plaintext, const std::string& rid) {
  link::Frame f;
  f.Type = std::string(link::kTypeRequest);
  f.ID = p.id;
  f.Session = p.session;
  f.RID = rid;
  f.At = endpoint::SystemNowUnix();
  return *endpoint::seal(p.keys.Up.View(), plaintext, f);
}

link::Frame SealRequest(const Phone& p, const rpc::Request& req, const std::string& rid) {
  return SealPlain(p, *rpc::Encode(req), rid);
}

Result<rpc::Response> OpenResponse(const Phone& p, const link::Frame& f) {
  auto plain = endpoint::openBox(p.keys.Down.View(), f);
  if (!plain) return Fail(plain.error());
  return rpc::DecodeResponse(*plain);
}

state UnpairedState(const std::string& origin) {
  state s;
  s.Version = 2;
  s.Server = origin;
  s.Name = "测试电脑";
  s.ID = link::Random(link::kIdBytes);
  s.Secret = link::Random(link::kSecretBytes);
  s.FollowCodex = true;
  return s;
}

// Draws both keys at random instead of going through a pairing, so a Phone meant to talk to this
// state must be given the same Keys.
state PairedState(const std::string& origin, int64_t owner) {
  state s = UnpairedState(origin);
  s.Owner = owner;
  s.Keys.Up = crypto::Secret(crypto::RandomBytes(endpoint::kKeyBytes));
  s.Keys.Down = crypto::Secret(crypto::RandomBytes(endpoint::kKeyBytes));
  return s;
}

}  // namespace pellio::companion::fixture
