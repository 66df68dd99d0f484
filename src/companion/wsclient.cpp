// The WebSocket client, on Beast. Every operation on the stream runs on the
// connection's strand (co_spawned onto it), so the reader, the writers and the
// pinger of one socket never touch the stream at the same time. Time limits
// are timers that close the socket: a socket operation is never raced against
// a timer, which would leave the stream dead in an unknown state.
#include "companion/wsclient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/any_stream.h"
#include "base/ip.h"
#include "base/origin.h"
#include "base/queue.h"

namespace pellio::companion {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using connStrand = asio::strand<asio::any_io_executor>;

const Error& errConnectionLost() {
  static const Error e = Error::New("连接中断");
  return e;
}

const Error& errNotTextMessage() {
  static const Error e = Error::New("收到的不是文本消息");
  return e;
}

const Error& errRedirectAnswer() {
  static const Error e = Error::New("中继返回跳转，请直接填写最终 HTTPS 地址");
  return e;
}

namespace {

struct dialTarget {
  bool tls = false;
  std::string host;        // without brackets, for resolution and the TLS name
  std::string port;        // decimal
  std::string hostHeader;  // host[:port] as written in the origin
};

// "http://host[:port]" or "https://host[:port]". The origin was normalised
// before it got here; this only splits it.
std::optional<dialTarget> targetOf(std::string_view origin) {
  auto o = ParseOrigin(origin);
  if (!o || (o->scheme != "https" && o->scheme != "http")) return std::nullopt;
  return dialTarget{o->scheme == "https", o->host, o->PortOrDefault(), o->authority};
}

// A one-shot guard on the strand: unless disarmed first, runs `abort` when the
// time runs out. `abort` closes the socket, which fails the guarded operation.
class deadline {
 public:
  deadline(const connStrand& strand, Clock::duration timeout, std::function<void()> abort)
      : timer_(std::make_shared<asio::steady_timer>(strand, timeout)),
        fired_(std::make_shared<bool>(false)) {
    timer_->async_wait([fired = fired_, abort = std::move(abort)](boost::system::error_code ec) {
      if (ec) return;  // disarmed
      *fired = true;
      abort();
    });
  }
  ~deadline() { timer_->cancel(); }
  bool fired() const { return *fired_; }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
  std::shared_ptr<bool> fired_;
};

class hubConn final : public wsConn, public std::enable_shared_from_this<hubConn> {
 public:
  explicit hubConn(const connStrand& strand)
      : strand_(strand), ws_(beast::tcp_stream(asio::any_io_executor(strand))) {
    closeAtTeardown();
  }
  hubConn(const connStrand& strand, std::unique_ptr<ssl::context> tls)
      : strand_(strand),
        tls_(std::move(tls)),
        ws_(beast::tcp_stream(asio::any_io_executor(strand)), *tls_) {
    closeAtTeardown();
  }

  const connStrand& strand() const { return strand_; }
  websocket::stream<AnyStream>& ws() { return ws_; }
  tcp::socket& socket() { return ws_.next_layer().next_layer().socket(); }

  // REQUIRES: on the strand.
  void closeNow() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    socket().close(ec);
  }

  // REQUIRES: on the strand, once the upgrade succeeded.
  void opened(size_t max_message) {
    ws_.read_message_max(max_message);
    // Our own timers bound every operation; the stream's own would race them.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.text(true);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) pongs_.TrySend(true);
    });
    tokens_.TrySend(true);
  }

  awaitable<Status> send(std::string text, Clock::duration timeout) override {
    auto self = this->shared_from_this();
    // The time limit covers the wait for the write permit too: a send that
    // queues behind a stalled write must not outlast its own limit.
    const auto until = Clock::now() + timeout;
    auto token = co_await tokens_.Receive(Context::Root(), timeout);
    if (!token) co_return Fail(errConnectionLost());
    // Closures handed to co_spawn are named first: a temporary closure in a
    // co_await expression is destroyed twice by this compiler.
    auto write = [self, &text, until]() -> awaitable<Status> {
      if (self->closed_) co_return Fail(errConnectionLost());
      deadline guard(self->strand_, until - Clock::now(), [self] { self->closeNow(); });
      auto [ec, n] =
          co_await self->ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
      if (ec || guard.fired()) {
        self->closeNow();
        co_return Fail(errConnectionLost());
      }
      co_return Ok();
    };
    auto st = co_await asio::co_spawn(strand_, std::move(write), asio::use_awaitable);
    tokens_.TrySend(true);
    co_return st;
  }

  awaitable<Result<std::string>> read() override {
    auto self = this->shared_from_this();
    auto read = [self]() -> awaitable<Result<std::string>> {
      if (self->closed_) co_return Fail(errConnectionLost());
      self->buffer_.clear();
      auto [ec, n] =
          co_await self->ws_.async_read(self->buffer_, asio::as_tuple(asio::use_awaitable));
      // An over-long message or a broken stream ends the connection.
      if (ec) {
        // What the peer said as it closed is kept for the caller, who may
        // tell its user why the hub turned it away.
        if (ec == websocket::error::closed) self->notePeerClose();
        self->closeNow();
        co_return Fail(errConnectionLost());
      }
      // Link frames are text: a binary message is the peer's mistake, which
      // the caller refuses with a closing status rather than a silent drop.
      if (!self->ws_.got_text()) co_return Fail(errNotTextMessage());
      co_return beast::buffers_to_string(self->buffer_.data());
    };
    co_return co_await asio::co_spawn(strand_, std::move(read), asio::use_awaitable);
  }

  awaitable<Status> ping(ContextPtr ctx, Clock::duration timeout) override {
    auto self = this->shared_from_this();
    // One budget for the wait for the permit, the ping's write and its pong:
    // a dead link is noticed within `timeout` of asking.
    const auto until = Clock::now() + timeout;
    auto token = co_await tokens_.Receive(ctx, timeout);
    if (!token) co_return Fail(token.error().Is(TimedOut()) ? errConnectionLost() : token.error());
    while (pongs_.TryReceive()) {
    }  // an unsolicited pong must not answer this ping
    auto ping = [self, until]() -> awaitable<Status> {
      if (self->closed_) co_return Fail(errConnectionLost());
      deadline guard(self->strand_, until - Clock::now(), [self] { self->closeNow(); });
      auto [ec] = co_await self->ws_.async_ping({}, asio::as_tuple(asio::use_awaitable));
      if (ec || guard.fired()) co_return Fail(errConnectionLost());
      co_return Ok();
    };
    auto sent = co_await asio::co_spawn(strand_, std::move(ping), asio::use_awaitable);
    tokens_.TrySend(true);
    if (!sent) co_return sent;
    auto pong =
        co_await pongs_.Receive(ctx, std::max(until - Clock::now(), Clock::duration::zero()));
    if (pong) co_return Ok();
    if (pong.error().Is(TimedOut())) co_return Fail(errConnectionLost());
    co_return Fail(pong.error());
  }

  awaitable<void> closeWith(uint16_t code, Clock::duration timeout) override {
    auto self = this->shared_from_this();
    const auto until = Clock::now() + timeout;
    auto token = co_await tokens_.Receive(Context::Root(), timeout);
    auto close = [self, code, until]() -> awaitable<void> {
      if (self->closed_) co_return;
      // The peer's answering close is waited for only briefly; after it, or
      // after the time runs out, the socket goes anyway.
      deadline guard(self->strand_, until - Clock::now(), [self] { self->closeNow(); });
      co_await self->ws_.async_close(websocket::close_reason(code),
                                     asio::as_tuple(asio::use_awaitable));
      self->closeNow();
    };
    if (token) {
      co_await asio::co_spawn(strand_, std::move(close), asio::use_awaitable);
      tokens_.TrySend(true);
    } else {
      close();
    }
  }

  void close() override {
    asio::dispatch(strand_, [self = this->shared_from_this()] { self->closeNow(); });
  }

  std::optional<peerClose> closedByPeer() const override {
    std::lock_guard lock(closeMu_);
    return peerClose_;
  }

  // REQUIRES: on the strand, after a read that ended with the peer's close.
  void notePeerClose() {
    const websocket::close_reason& r = ws_.reason();
    std::lock_guard lock(closeMu_);
    peerClose_ =
        peerClose{static_cast<uint16_t>(r.code), std::string(r.reason.data(), r.reason.size())};
  }

 private:
  // The end of the stream after a WebSocket close, whoever began it (the
  // hub's close, a message we refuse, our own close): the socket goes at
  // once. Waiting for the hub to drop TCP, as a polite client would, has no
  // time limit, and until it ends the reader cannot report the connection
  // gone: a pairing would be saved after the hub had given up on it.
  void closeAtTeardown() { ws_.next_layer().CloseAtTeardown(); }

  connStrand strand_;
  std::unique_ptr<ssl::context> tls_;  // outlives ws_ (declared before it)
  websocket::stream<AnyStream> ws_;
  beast::flat_buffer buffer_;  // the reader's; on the strand
  bool closed_ = false;        // on the strand
  Queue<bool> tokens_{1};      // the one write permit (writes and pings)
  Queue<bool> pongs_{1};       // pongs seen by the reader
  mutable std::mutex closeMu_;
  std::optional<peerClose> peerClose_;  // guarded by closeMu_
};

using endpointList = std::vector<tcp::endpoint>;

bool allLoopback(const endpointList& endpoints) {
  if (endpoints.empty()) return false;
  for (const auto& e : endpoints)
    if (!e.address().is_loopback()) return false;
  return true;
}

std::optional<endpointList> systemLookup(const std::string& host, uint16_t port) {
  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return std::nullopt;
  endpointList out;
  for (const auto& r : results) out.push_back(r.endpoint());
  return out;
}

// The addresses of `t`, within `timeout` and while `ctx` lives. A lookup that
// has begun cannot be cancelled: with a dead name server it would outlast the
// handshake's limit and keep Ctrl+C waiting. So it runs on a thread of its
// own, which is left behind, its answer dropped, when time or `ctx` ends.
awaitable<Result<endpointList>> lookUp(const dialTarget& t, const dialSettings& settings,
                                       ContextPtr ctx, Clock::duration timeout) {
  uint16_t port = 0;
  std::from_chars(t.port.data(), t.port.data() + t.port.size(), port);
  if (auto literal = ParseAddress(t.host))
    co_return endpointList{tcp::endpoint(*literal, port)};  // no name server needed
  auto answer = std::make_shared<Queue<std::optional<endpointList>>>(1);
  auto lookup = settings.lookup ? settings.lookup : systemLookup;
  try {
    std::thread([answer, lookup, host = t.host, port] {
      answer->TrySend(lookup(host, port));
    }).detach();
  } catch (const std::system_error&) {
    co_return Fail(errConnectionLost());  // no thread to spare: as if unreachable
  }
  auto got = co_await answer->Receive(ctx, timeout);
  if (!got || !*got) co_return Fail(errConnectionLost());
  co_return std::move(**got);
}

awaitable<Result<std::shared_ptr<wsConn>>> open(std::shared_ptr<hubConn> conn, ContextPtr ctx,
                                                dialTarget target, std::string path,
                                                dialSettings settings) {
  auto abort = [conn] { conn->closeNow(); };
  deadline guard(conn->strand(), settings.handshakeTimeout, abort);
  auto sub = ctx->OnDone([strand = conn->strand(), abort] { asio::post(strand, abort); });

  auto endpoints = co_await lookUp(target, settings, ctx, settings.handshakeTimeout);
  if (!endpoints || ctx->Done() || guard.fired()) co_return Fail(errConnectionLost());
  // Plain WebSocket is only for this computer's own loopback hub: a name that
  // resolves anywhere else would carry the pairing in the clear.
  if (!target.tls && !allLoopback(*endpoints)) co_return Fail(errConnectionLost());

  auto& ws = conn->ws();
  auto [cec, ep] =
      co_await asio::async_connect(conn->socket(), *endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec || guard.fired()) co_return Fail(errConnectionLost());
  // Frames are small and answer each other; waiting to coalesce them only
  // adds latency to every phone request.
  boost::system::error_code nec;
  conn->socket().set_option(tcp::no_delay(true), nec);

  if (target.tls) {
    // The relay must prove it is the host the user named: certificate chain
    // against the system store and the host name, never skipped.
    auto& tls = ws.next_layer().Tls();
    if (!SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str()))
      co_return Fail(errConnectionLost());
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification(target.host));
    auto hec = co_await ws.next_layer().Handshake(ssl::stream_base::client);
    if (hec || guard.fired()) co_return Fail(errConnectionLost());
  }

  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  websocket::response_type res;
  auto [wec] = co_await ws.async_handshake(res, target.hostHeader, path,
                                           asio::as_tuple(asio::use_awaitable));
  if (wec || guard.fired() || ctx->Done()) {
    conn->closeNow();
    // A redirect is not followed: the user must name the final address.
    unsigned status = res.result_int();
    if (!guard.fired() && status >= 300 && status <= 399) co_return Fail(errRedirectAnswer());
    co_return Fail(errConnectionLost());
  }
  conn->opened(settings.maxMessageBytes);
  co_return std::shared_ptr<wsConn>(conn);
}

}  // namespace

awaitable<Result<std::shared_ptr<wsConn>>> dialWebSocket(ContextPtr ctx,
                                                         std::string_view url_origin,
                                                         std::string_view path,
                                                         const dialSettings& settings) {
  auto target = targetOf(url_origin);
  if (!target) co_return Fail(errConnectionLost());
  connStrand strand = asio::make_strand(co_await asio::this_coro::executor);
  std::string p(path);
  if (!target->tls) {
    auto conn = std::make_shared<hubConn>(strand);
    auto opening = open(conn, ctx, *target, p, settings);
    co_return co_await asio::co_spawn(strand, std::move(opening), asio::use_awaitable);
  }
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  tls->set_default_verify_paths(ec);
  if (ec) co_return Fail(errConnectionLost());
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  auto conn = std::make_shared<hubConn>(strand, std::move(tls));
  auto opening = open(conn, ctx, *target, p, settings);
  co_return co_await asio::co_spawn(strand, std::move(opening), asio::use_awaitable);
}

}  // namespace pellio::companion
