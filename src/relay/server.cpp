#include "relay/server.h"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <exception>
#include <limits>
#include <variant>

#include "base/text.h"
#include "link/frame.h"
#include "relay/computer_socket.h"
#include "relay/front_rules.h"
#include "relay/server_impl.h"

namespace pellio::relay {
namespace {

namespace websocket = beast::websocket;
using asio::as_tuple;
using asio::use_awaitable;

inline constexpr Clock::duration kSocketHandshakeTimeout = std::chrono::seconds(10);
// Chunk-size lines and trailers that a chunked body may add to its data,
// which the body limit alone does not count.
inline constexpr size_t kChunkFramingBytes = 16 * 1024;
// The first read of a kept-alive connection's next request.
inline constexpr size_t kFirstReadBytes = 4096;
// A phone's connection follows the computer it calls to that computer's
// thread at most this often, so one calling several computers settles.
inline constexpr int kMaxMoves = 4;

constexpr std::string_view kApiPrefix = "/mobile/api/";

// True when any copy of header `f` has a value.
bool anyNonEmpty(const http::fields& h, http::field f) {
  auto [first, last] = h.equal_range(f);
  return std::any_of(first, last, [](const auto& e) { return !e.value().empty(); });
}

// Every value of header `f`, in order.
template <class Field>
std::vector<std::string_view> allOf(const http::fields& h, Field f) {
  std::vector<std::string_view> out;
  auto [first, last] = h.equal_range(f);
  for (auto it = first; it != last; ++it) out.emplace_back(it->value());
  return out;
}

// What the API looks at in `req`. The views point into `req`.
apiRequest apiRequestOf(const http::request<http::empty_body>& req, std::string_view method,
                        const tcp::endpoint& peer) {
  apiRequest r;
  r.method = method;
  r.origins = allOf(req, http::field::origin);
  r.contentType = req[http::field::content_type];
  r.authorizations = allOf(req, http::field::authorization);
  r.realIPs = allOf(req, "X-Real-IP");
  r.peer = remoteIP(peer);
  return r;
}

// Reads a body of declared `length` (already checked against the limit)
// straight into the string it is kept in, after what `buf` already holds of
// it. Through the parser, an upload chunk's 55 KB body was read into a buffer
// widened for it, copied out, and the buffer's room given back (and touched
// afresh by the next chunk) every time. Nothing when it could not be read.
awaitable<std::optional<std::string>> readDeclared(AnyStream& s, size_t length,
                                                   beast::flat_buffer& buf) {
  std::string body(length, '\0');
  const size_t have = std::min(length, buf.size());
  asio::buffer_copy(asio::buffer(body.data(), have), buf.data());
  buf.consume(have);
  if (have < length) {
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(body.data() + have, length - have),
                                             as_tuple(use_awaitable));
    if (ec) co_return std::nullopt;
  }
  co_return body;
}

// Reads the body of the request whose header `hp` holds, at most `limit`
// bytes of it. A client that waits to be asked for its body is asked first.
// Nothing when the body could not be read whole within the limit.
awaitable<std::optional<std::string>> readBody(AnyStream& s, headerParser& hp, size_t limit,
                                               beast::flat_buffer& buf) {
  const auto& req = hp.get();
  // Asked now that its header has passed every check that needs no body.
  if (req.version() >= 11 && !hp.is_done() &&
      AsciiCaseEqual(TrimSpace(req[http::field::expect]), "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [cec, cn] =
        co_await asio::async_write(s, asio::buffer(kContinue), as_tuple(use_awaitable));
    if (cec) co_return std::nullopt;
  }
  if (const auto declared = hp.content_length(); declared && !hp.chunked() && *declared <= limit)
    co_return co_await readDeclared(s, static_cast<size_t>(*declared), buf);
  http::request_parser<http::string_body> bp(std::move(hp));
  bp.body_limit(limit);
  // The body limit counts chunk data only: without a bound on the buffer, a
  // chunk-size line or a trailer that never ends would grow it until the
  // request's time runs out.
  buf.max_size(buf.size() + limit + kChunkFramingBytes);
  auto [ec, n] = co_await http::async_read(s, buf, bp, as_tuple(use_awaitable));
  buf.max_size(std::numeric_limits<size_t>::max());
  if (ec) co_return std::nullopt;
  co_return std::move(bp.get().body());
}

// One place for a connection that ends by an exception: that is a fault of
// ours, said so once; the connection itself is gone with its task.
void connectionEnded(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "中继连接异常结束：%s\n", x.what());
  } catch (...) {
    std::fprintf(stderr, "中继连接异常结束\n");
  }
}

}  // namespace

// The address key a computer socket is counted under.
std::string Server::Impl::socketSource(const http::request<http::empty_body>& req,
                                       const tcp::endpoint& peer) const {
  auto realIPs = allOf(req, "X-Real-IP");
  // Behind the proxy without a usable header the socket counts as the
  // proxy's own, which still bounds it.
  auto addr = clientAddress(remoteIP(peer), realIPs, opts.ProxyIP).value_or(remoteIP(peer));
  return addressKey(addr);
}

awaitable<apiAnswer> Server::Impl::serveApi(AnyStream& s, headerParser& hp, std::string_view method,
                                            const tcp::endpoint& peer, const ListenOptions& lo,
                                            carryOver& carry, outcome& out) {
  const auto& req = hp.get();
  auto admitted = api->admit(apiRequestOf(req, method, peer));
  if (auto* refused = std::get_if<jsonAnswer>(&admitted)) co_return jsonResponse(*refused);
  auto& a = std::get<apiAdmitted>(admitted);
  // The header is already parsed, so a declared length is checked here; the
  // parser's own limit covers chunked bodies.
  if (auto len = hp.content_length(); len && *len > a.bodyLimit) {
    out.keep = false;
    co_return jsonResponse(phoneApi::refusal(400));
  }
  auto body = co_await readBody(s, hp, a.bodyLimit, carry.buf);
  if (!body) {
    out.keep = false;  // the rest of the body is still on the wire
    co_return jsonResponse(phoneApi::refusal(400));
  }
  out.bodyRead = true;
  // The body's storage goes to the frame's box: nothing else of the body is
  // kept while a call waits.
  auto decoded = phoneApi::decode(std::move(*body));
  if (auto* refused = std::get_if<jsonAnswer>(&decoded)) co_return jsonResponse(*refused);
  auto& f = std::get<link::Frame>(decoded);
  if (a.method != "call") co_return jsonResponse(co_await api->run(a, std::move(f), carry.conn));

  // The call waits for its answer on the computer's thread: a connection
  // that is elsewhere moves there first, with the call, and then stays for
  // the phone's next one. Only plain TCP moves; a TLS session stays where it
  // was set up.
  if (!s.IsTls()) {
    auto home = hub->homeOf(f.ID);
    if (home && contextOf(*home) != contextOf(s.get_executor()) && carry.moves < kMaxMoves)
      co_return pendingCall{std::move(a.who), std::move(f), out.keep, std::move(*home)};
  }
  co_return co_await call(s, peer, lo, std::move(a.who), std::move(f), carry);
}

awaitable<stringResponse> Server::Impl::call(AnyStream& s, const tcp::endpoint& peer,
                                             const ListenOptions& lo, phoneId who, link::Frame f,
                                             carryOver& carry) {
  // A phone that hangs up ends its call: watch the connection for its end
  // while the call waits (readability without data means the peer closed).
  auto phone = Context::WithCancel(carry.conn);
  auto& sock = beast::get_lowest_layer(s).socket();
  beast::get_lowest_layer(s).expires_never();
  auto watching = std::make_shared<std::atomic<bool>>(true);
  watchHangUp(sock, phone, watching, s.IsTls());
  // Only a connection's first answered call leaves a hint (the phone owns
  // that computer); kept-alive calls copy nothing for it.
  bool hint = !lo.workers.empty() && !carry.hinted;
  std::string id = hint ? f.ID : std::string();
  auto r = co_await hub->call(phone, std::move(who), std::move(f));
  watching->store(false);
  boost::system::error_code cec;
  sock.cancel(cec);
  if (hint && r.status == 200) {
    rememberHome(peer, id);
    carry.hinted = true;
  }
  co_return jsonResponse(phoneApi::Reply(r));
}

awaitable<void> Server::Impl::socket(std::shared_ptr<AnyStream> s, upgradeRequest req,
                                     std::shared_ptr<closeHook> closer,
                                     std::unique_ptr<admission> place) {
  using anySocket = wsSocket<AnyStream>;
  auto ctx = Context::WithCancel(root);
  beast::get_lowest_layer(*s).expires_never();
  // The socket exists before the upgrade, so that a Stop during it closes
  // the connection it is made on. The plain stream is left empty by the
  // move, and dropped: a close already queued for it then finds nothing
  // (an emptied TLS stream has no socket to reach at all).
  auto sock = std::make_shared<anySocket>(websocket::stream<AnyStream>(std::move(*s)));
  s.reset();
  std::weak_ptr<anySocket> weak = sock;
  closer->set([weak] {
    if (auto p = weak.lock()) p->close();
  });
  if (root->Done()) co_return;  // its close went to the plain stream
  auto& ws = sock->ws();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = kSocketHandshakeTimeout;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { securityHeaders(res.base()); }));
  ws.read_message_max(kFirstFrameMaxBytes);
  // Each message in one frame: cut into pieces of the write buffer's size,
  // a request cost the computer a read (and the hub a write) per piece.
  // Unmasked and uncompressed, a whole frame needs no write buffer at all.
  ws.auto_fragment(false);
  auto [ec] = co_await ws.async_accept(*req, as_tuple(use_awaitable));
  req.reset();
  if (ec) co_return;
  co_await hub->connect(ctx, sock, *place);
  ctx->Cancel();
  sock->close();
}

awaitable<serveEnd> Server::Impl::serve(std::shared_ptr<AnyStream> s, tcp::endpoint peer,
                                        const ListenOptions& lo, carryOver& carry,
                                        std::shared_ptr<closeHook> closer) {
  for (;;) {
    outcome out;
    if (carry.call) {
      // The call that came here with the connection: its request was read
      // and checked on the thread it came from.
      pendingCall pending = std::move(*carry.call);
      carry.call.reset();
      out.keep = pending.keep;
      out.bodyRead = true;
      out.res =
          co_await call(*s, peer, lo, std::move(pending.who), std::move(pending.frame), carry);
    } else {
      auto& lowest = beast::get_lowest_layer(*s);
      // A kept-alive connection has the idle time to start its next request;
      // once it has, the header must come within the header time, as on a
      // fresh connection, or a slow client holds the connection for ever.
      if (!carry.first && carry.buf.size() == 0) {
        // Idle, it is the first to go when descriptors run short.
        auto mark = markIdle(closer);
        lowest.expires_after(lo.idleTimeout);
        auto [ec, n] = co_await s->async_read_some(carry.buf.prepare(kFirstReadBytes),
                                                   as_tuple(use_awaitable));
        if (ec) co_return serveEnd{};
        carry.buf.commit(n);
      }
      headerParser hp;
      hp.header_limit(static_cast<uint32_t>(lo.maxHeaderBytes));
      lowest.expires_after(lo.headerTimeout);
      auto [ec, n] = co_await http::async_read_header(*s, carry.buf, hp, as_tuple(use_awaitable));
      if (ec) co_return serveEnd{};
      carry.first = false;
      lowest.expires_after(lo.requestTimeout);
      out = co_await route(*s, hp, peer, lo, carry);
    }
    // The socket runs in session, so this frame and its buffers are gone
    // while the socket lives.
    if (out.upgrade) co_return serveEnd{std::move(out.upgrade), std::move(out.place), {}};
    if (out.moveTo) co_return serveEnd{nullptr, nullptr, std::move(out.moveTo)};
    bool more = co_await respond(*s, out, lo);
    if (!more) co_return serveEnd{};
  }
}

std::optional<stringResponse> Server::Impl::refuseSocket(const http::request<http::empty_body>& req,
                                                         const tcp::endpoint& peer, outcome& out) {
  // In LAN direct mode only the connector itself, on this computer, may
  // open the computer socket.
  if (!opts.LocalID.empty() && !remoteIP(peer).is_loopback()) {
    return answer(http::status::forbidden, "", "");
  }
  // A computer never sends Origin; a browser page always does. Every copy
  // counts: an empty first one must not hide a second.
  if (anyNonEmpty(req, http::field::origin)) return answer(http::status::forbidden, "", "");
  if (!websocket::is_upgrade(req)) return answer(http::status::upgrade_required, "", "");
  auto place = hub->admit(socketSource(req, peer));
  if (!place) {
    // All slots taken, or this address holds its share of sockets that
    // have not spoken yet.
    return answer(place.error().Is(errSocketsFull()) ? http::status::service_unavailable
                                                     : http::status::too_many_requests,
                  "", "");
  }
  out.place = std::move(*place);
  return std::nullopt;
}

awaitable<outcome> Server::Impl::route(AnyStream& s, headerParser& hp, const tcp::endpoint& peer,
                                       const ListenOptions& lo, carryOver& carry) {
  auto& req = hp.get();
  outcome out;
  out.keep = req.keep_alive();
  out.head = req.method() == http::verb::head;
  std::optional<stringResponse>& res = out.res;
  std::string target(req.target());
  std::string_view method = req.method_string();
  bool get = req.method() == http::verb::get || req.method() == http::verb::head;

  if (lo.gate) {
    ListenOptions::Request view{std::string(method),
                                target,
                                std::string(req[http::field::host]),
                                req.count(http::field::origin) > 0,
                                req.count(http::field::upgrade) > 0,
                                remoteIP(peer).to_string(),
                                peer.port()};
    if (!lo.gate(view)) {
      res = answer(http::status::not_found, "404 page not found\n", "text/plain; charset=utf-8");
    } else {
      req.set(http::field::host, view.host);
    }
  }
  auto path = std::string_view(target);
  if (res) {
    // refused by the gate
  } else if (req.count(http::field::transfer_encoding) > 0 &&
             (!hp.chunked() || req.count(http::field::content_length) > 0)) {
    // A body framed by anything but a final "chunked", or framed twice, has
    // no length both ends agree on: read as bodiless, its bytes would run as
    // the next request. Refused, and the connection is not reused.
    res = answer(http::status::bad_request, "", "");
    out.keep = false;
  } else if (!canonicalPath(path)) {
    res = answer(http::status::bad_request, "", "");
  } else if (path == link::kConnectPath && get) {
    res = refuseSocket(req, peer, out);
    if (!res) {
      out.upgrade = std::make_unique<http::request<http::empty_body>>(hp.release());
      co_return out;
    }
  } else if (path.starts_with(kApiPrefix) && path.size() > kApiPrefix.size() &&
             path.find('/', kApiPrefix.size()) == std::string_view::npos) {
    if (req.method() == http::verb::post) {
      auto answer = co_await serveApi(s, hp, path.substr(kApiPrefix.size()), peer, lo, carry, out);
      if (auto* call = std::get_if<pendingCall>(&answer)) {
        out.moveTo = call->home;
        carry.call = std::make_unique<pendingCall>(std::move(*call));
        co_return out;
      }
      res = std::move(std::get<stringResponse>(answer));
    } else {
      res = methodNotAllowed(path == link::kConnectPath ? "GET, HEAD, POST" : "POST");
    }
  } else if (path == "/mobile/health") {
    res = get ? jsonResponse(jsonAnswer{200, "{\"ok\":true}\n"}) : methodNotAllowed("GET, HEAD");
  } else if (opts.LocalID.empty() && opts.files &&
             opts.files->answer(path, req.base(), get, out.file, res)) {
    // Answered from the public site's files; LAN direct mode serves none.
  } else {
    res = notFound();
  }

  // A body we did not read is still on the wire: the connection cannot be
  // reused for another request.
  out.unread = !out.bodyRead && !hp.is_done();
  if (out.unread) out.keep = false;
  co_return out;
}

awaitable<void> Server::Impl::session([[maybe_unused]] std::shared_ptr<Impl> self,
                                      std::shared_ptr<AnyStream> s, tcp::endpoint peer,
                                      std::shared_ptr<const ListenOptions> lo, carryOver carry) {
  auto closer = std::make_shared<closeHook>();
  std::weak_ptr<AnyStream> weak = s;
  auto ex = s->get_executor();
  closer->set([weak, ex] {
    asio::dispatch(ex, [weak] {
      if (auto p = weak.lock()) {
        beast::error_code ec;
        beast::get_lowest_layer(*p).socket().close(ec);
      }
    });
  });
  auto sub = root->OnDone([closer] { closer->run(); });
  if (!carry.conn) carry.conn = Context::WithCancel(root);
  if (s->IsTls()) {
    beast::get_lowest_layer(*s).expires_after(lo->headerTimeout);
    if (co_await s->Handshake(asio::ssl::stream_base::server)) co_return;
  }
  auto end = co_await serve(s, peer, *lo, carry, closer);
  if (end.upgrade)
    co_await socket(std::move(s), std::move(end.upgrade), closer, std::move(end.place));
  closer->set(nullptr);
  if (end.moveTo && s && !s->IsTls())
    move(std::move(s), peer, std::move(lo), std::move(carry), std::move(*end.moveTo));
}

void Server::Impl::move(std::shared_ptr<AnyStream> s, tcp::endpoint peer,
                        std::shared_ptr<const ListenOptions> lo, carryOver carry,
                        asio::any_io_executor to) {
  // No operation is pending between two requests, so the descriptor can be
  // handed to the other context: it leaves this context's reactor and joins
  // that one's. The computer's own executor is one thread, shared without
  // loss.
  auto moved = rehome(s->Plain().socket(), to);
  if (!moved) return;
  ++carry.moves;
  auto next = std::make_shared<AnyStream>(beast::tcp_stream(std::move(*moved)));
  asio::co_spawn(to, session(shared_from_this(), next, peer, std::move(lo), std::move(carry)),
                 connectionEnded);
}

void Server::Impl::spawn(tcp::socket sock, const tcp::endpoint& peer,
                         std::shared_ptr<const ListenOptions> lo, std::shared_ptr<ssl::context> tls,
                         std::shared_ptr<connectionSlot> slot) {
  auto sex = sock.get_executor();
  auto self = shared_from_this();
  carryOver carry;
  carry.slot = std::move(slot);
  auto s = tls ? std::make_shared<AnyStream>(beast::tcp_stream(std::move(sock)), *tls)
               : std::make_shared<AnyStream>(beast::tcp_stream(std::move(sock)));
  asio::co_spawn(sex, session(self, s, peer, std::move(lo), std::move(carry)), connectionEnded);
}

const Error& errBadOptions() {
  static const Error e = Error::New("请检查Pellio通信地址和本机存储位置");
  return e;
}

Result<std::shared_ptr<Server>> Server::New(Options opts) {
  bool local_ok = opts.LocalID.empty() || (link::IsHexId32(opts.LocalID) && !opts.ProxyIP);
  if (!validOrigin(opts.Site) || opts.Store.empty() || !local_ok) return Fail(errBadOptions());
  auto hub = Hub::New(opts.Store, opts.timing);
  if (!hub) return Fail(hub.error());
  (*hub)->setLocalID(opts.LocalID);
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(opts);
  impl->hub = std::move(*hub);
  impl->api = std::make_shared<phoneApi>(impl->opts.Site, impl->opts.ProxyIP, impl->hub);
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() { Stop(); }

Hub& Server::hub() { return *impl_->hub; }

}  // namespace pellio::relay
