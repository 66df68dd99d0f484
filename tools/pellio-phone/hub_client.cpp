#include "pellio-phone/hub_client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <optional>
#include <vector>

#include "base/any_stream.h"
#include "base/asio.h"
#include "base/http_wire.h"
#include "base/origin.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "link/frame.h"

namespace pellio::phone {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Responses carry at most one 3 MiB WebSocket message of the computer plus
// the frame around it; anything larger is not a hub speaking our protocol.
constexpr size_t kMaxAnswerBytes = 4 * 1024 * 1024;

struct hubTarget {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;  // as written in the origin
};

Result<hubTarget> targetOf(std::string_view origin) {
  static const Error bad = Error::New(
      "hub address must look like http://127.0.0.1:PORT or https://HOST[:PORT], without a path");
  auto o = pellio::ParseOrigin(origin);
  if (!o || (o->scheme != "https" && o->scheme != "http")) return Fail(bad);
  hubTarget t{o->scheme == "https", o->host, o->PortOrDefault(), o->authority};
  // Plain HTTP exposes the bearer token to anyone on the path, so it is only
  // allowed where the path never leaves this machine.
  if (!t.tls && t.host != "127.0.0.1" && t.host != "localhost" && t.host != "::1")
    return Fail(Error::New("plain http:// is only allowed for a hub on this computer (127.0.0.1)"));
  return t;
}

// With a pin, the chain's trust is the pin's: the leaf must be the pinned
// certificate, byte for byte; what signed it does not matter.
bool pinnedLeaf(X509_STORE_CTX* ctx, const std::string& pin) {
  if (X509_STORE_CTX_get_error_depth(ctx) != 0) return true;
  X509* leaf = X509_STORE_CTX_get_current_cert(ctx);
  int n = leaf ? i2d_X509(leaf, nullptr) : 0;
  if (n <= 0) return false;
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(leaf, &p) != n) return false;
  bool ok = crypto::ConstantTimeEqual(Hex(crypto::Sha256(der)), pin);
  // The chain's own verdict (a self-signed leaf fails it) is replaced by ours.
  if (ok) X509_STORE_CTX_set_error(ctx, X509_V_OK);
  return ok;
}

Error transportError(const beast::error_code& ec, std::string_view what) {
  return Error::New("cannot reach the hub (" + std::string(what) + ": " + ec.message() + ")");
}

}  // namespace

struct HubClient::Impl {
  HubClientOptions options;
  hubTarget target;
  asio::io_context ioc;
  // https only: building a TLS context costs more than a loopback call.
  std::optional<ssl::context> tls;
  // Open between a successful connect() and the next drop().
  std::optional<AnyStream> stream;
  beast::flat_buffer buffer;

  void drop() {
    stream.reset();
    buffer.clear();
  }
  bool connected() const { return stream.has_value(); }

  // The hub's addresses into `out`. An address literal is used as it stands:
  // resolving it would start the resolver's own thread for every fresh
  // connection.
  awaitable<beast::error_code> resolve(std::vector<tcp::endpoint>& out) {
    boost::system::error_code aec;
    auto literal = asio::ip::make_address(target.host, aec);
    if (!aec) {
      unsigned short port = 0;
      std::from_chars(target.port.data(), target.port.data() + target.port.size(), port);
      out.emplace_back(literal, port);
      co_return beast::error_code{};
    }
    tcp::resolver resolver(ioc);
    auto [rec, results] = co_await resolver.async_resolve(target.host, target.port,
                                                          asio::as_tuple(asio::use_awaitable));
    for (const auto& r : results) out.push_back(r.endpoint());
    co_return rec;
  }

  awaitable<beast::error_code> connect() {
    std::vector<tcp::endpoint> endpoints;
    auto rec = co_await resolve(endpoints);
    if (rec) co_return rec;
    if (target.tls) {
      stream.emplace(beast::tcp_stream(ioc), *tls);
    } else {
      stream.emplace(beast::tcp_stream(ioc));
    }
    auto& lowest = stream->next_layer();
    lowest.expires_after(options.timeout);
    auto [ec, ep] = co_await lowest.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    // A request is one small write; waiting to coalesce it only adds delay.
    lowest.socket().set_option(tcp::no_delay(true), ec);
    if (ec || !target.tls) co_return ec;
    auto& secure = stream->Tls();
    // The certificate must name the host we asked for; SNI lets a shared
    // front pick the right one.
    if (!SSL_set_tlsext_host_name(secure.native_handle(), target.host.c_str()))
      co_return beast::error_code(static_cast<int>(::ERR_get_error()),
                                  asio::error::get_ssl_category());
    if (options.pinSha256.empty()) {
      secure.set_verify_callback(ssl::host_name_verification(target.host));
    } else {
      secure.set_verify_callback([pin = options.pinSha256](bool, ssl::verify_context& vc) {
        return pinnedLeaf(vc.native_handle(), pin);
      });
    }
    co_return co_await stream->Handshake(ssl::stream_base::client);
  }

  // One request and its answer. `stale` is set when the connection turned
  // out to be closed before the hub sent a single byte of an answer.
  awaitable<Result<HttpAnswer>> exchange(http::request<http::string_body>& req, bool& stale) {
    stream->next_layer().expires_after(options.timeout);
    // The header's bytes and the body in one gathered write: the same bytes
    // as Beast's serializer, for a fraction of its work.
    std::string head = HeaderBytes(req.base());
    auto wire = WireOf(head, req.body());
    auto [wec, wn] = co_await asio::async_write(*stream, wire, asio::as_tuple(asio::use_awaitable));
    if (wec) {
      stale = true;
      co_return Fail(transportError(wec, "send"));
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxAnswerBytes);
    auto [rec, rn] =
        co_await http::async_read(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (rec) {
      stale =
          !parser.got_some() && (rec == http::error::end_of_stream ||
                                 rec == asio::error::connection_reset || rec == asio::error::eof);
      co_return Fail(transportError(rec, "receive"));
    }
    auto res = parser.release();
    if (!res.keep_alive()) drop();
    co_return HttpAnswer{static_cast<int>(res.result_int()), std::move(res.body())};
  }

  awaitable<Result<HttpAnswer>> once(http::request<http::string_body> req, bool& stale) {
    if (!connected()) {
      auto ec = co_await connect();
      if (ec) {
        drop();
        co_return Fail(transportError(ec, "connect"));
      }
    }
    auto answer = co_await exchange(req, stale);
    if (!answer) drop();
    co_return answer;
  }

  Result<HttpAnswer> run(const http::request<http::string_body>& req) {
    bool reused = connected();
    bool stale = false;
    auto result = runOnce(req, stale);
    // A kept-alive connection that the hub closed while it sat idle fails on
    // first use before any answer arrives; that request never reached the
    // hub's handler, so it is sent once more on a fresh connection. Any
    // other failure is reported: a call that may have been handled is never
    // repeated.
    if (!result && reused && stale) result = runOnce(req, stale);
    return result;
  }

  Result<HttpAnswer> runOnce(const http::request<http::string_body>& req, bool& stale) {
    std::optional<Result<HttpAnswer>> out;
    stale = false;
    ioc.restart();
    asio::co_spawn(ioc, once(req, stale), [&](std::exception_ptr e, Result<HttpAnswer> r) {
      if (e) {
        out = Fail(Error::New("cannot reach the hub (internal failure)"));
      } else {
        out = std::move(r);
      }
    });
    ioc.run();
    if (!out) return Fail(Error::New("cannot reach the hub (no answer)"));
    return std::move(*out);
  }

  http::request<http::string_body> request(http::verb verb, std::string_view path) {
    http::request<http::string_body> req{verb, path, 11};
    req.set(http::field::host, target.hostHeader);
    req.set(http::field::user_agent, "pellio-phone");
    req.keep_alive(true);
    return req;
  }
};

HubClient::HubClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HubClient::~HubClient() = default;

Result<std::unique_ptr<HubClient>> HubClient::Open(HubClientOptions options) {
  auto target = targetOf(options.origin);
  if (!target) return Fail(target.error());
  auto impl = std::make_unique<Impl>();
  impl->target = std::move(*target);
  if (options.originHeader.empty()) options.originHeader = options.origin;
  if (!options.pinSha256.empty() && (!impl->target.tls || !link::IsHex64(options.pinSha256)))
    return Fail(Error::New("a certificate pin is 64 lowercase hex digits, for an https:// hub"));
  if (impl->target.tls) {
    auto& tls = impl->tls.emplace(ssl::context::tls_client);
    // Verification is never switched off: the token travels in this channel.
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_default_verify_paths();
    if (!options.caFile.empty()) {
      boost::system::error_code ec;
      tls.load_verify_file(options.caFile, ec);
      if (ec) return Fail(Error::New("cannot read the certificate file " + options.caFile));
    }
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  }
  impl->options = std::move(options);
  return std::unique_ptr<HubClient>(new HubClient(std::move(impl)));
}

Result<HttpAnswer> HubClient::Post(std::string_view method, std::string_view token,
                                   std::string_view body) {
  auto req = impl_->request(http::verb::post, "/mobile/api/" + std::string(method));
  req.set(http::field::origin, impl_->options.originHeader);
  req.set(http::field::authorization, "Bearer " + std::string(token));
  req.set(http::field::content_type, "application/json");
  req.body() = std::string(body);
  req.prepare_payload();
  return impl_->run(req);
}

Result<HttpAnswer> HubClient::Get(std::string_view path) {
  auto req = impl_->request(http::verb::get, path);
  return impl_->run(req);
}

void HubClient::Disconnect() { impl_->drop(); }

}  // namespace pellio::phone
