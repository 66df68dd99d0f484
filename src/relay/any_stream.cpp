/*
 * Lets a WebSocket run over plain TCP or TLS through one type. The constructor chooses the kind
 * for good, and reads, writes and teardown are passed to whichever stream is held. A TLS stream
 * needs handshake() to succeed before data is exchanged.
 */
#include "relay/any_stream.h"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <optional>
#include <utility>

namespace pellio::relay {

namespace beast = boost::beast;
using TlsStream = AnyStream::TlsStream;

// Exactly one of the two is set: the TLS stream owns its TCP stream.
struct AnyStream::Impl {
  std::optional<beast::tcp_stream> plain;
  std::optional<TlsStream> tls;

  template <class Fn>
  decltype(auto) visit(Fn&& fn) {
    // Both calls must yield one common type, as they are the arms of a conditional.
    return plain ? fn(*plain) : fn(*tls);
  }
};

AnyStream::AnyStream(beast::tcp_stream tcp) : impl_(std::make_unique<Impl>()) {
  impl_->plain.emplace(std::move(tcp));
}

AnyStream::AnyStream(beast::tcp_stream tcp, asio::ssl::context& tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->tls.emplace(std::move(tcp), tls);
}

// Defaulted here, where Impl is complete. A moved-from object has no impl_ and may only be
// destroyed or assigned to.
AnyStream::AnyStream(AnyStream&&) noexcept = default;
AnyStream& AnyStream::operator=(AnyStream&&) noexcept = default;
AnyStream::~AnyStream() = default;

AnyStream::executor_type AnyStream::get_executor() {
  return impl_->visit([](auto& s) -> executor_type { return s.get_executor(); });
}

beast::tcp_stream& AnyStream::next_layer() {
  return impl_->plain ? *impl_->plain : beast::get_lowest_layer(*impl_->tls);
}

bool AnyStream::tls() const { return impl_->tls.has_value(); }

// Valid only when tls() is false; tlsStream() and handshake() need it true.
beast::tcp_stream& AnyStream::plain() { return *impl_->plain; }

AnyStream::TlsStream& AnyStream::tlsStream() { return *impl_->tls; }

awaitable<beast::error_code> AnyStream::handshake() {
  // as_tuple hands the error back as a value, so a failed handshake does not throw.
  auto [ec] = co_await impl_->tls->async_handshake(asio::ssl::stream_base::server,
                                                   asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

void AnyStream::readSome(std::span<const asio::mutable_buffer> b, IoHandler h) {
  // Moving `h` is fine because visit runs just one arm.
  impl_->visit([&](auto& s) { s.async_read_some(b, std::move(h)); });
}

void AnyStream::writeSome(std::span<const asio::const_buffer> b, IoHandler h) {
  impl_->visit([&](auto& s) { s.async_write_some(b, std::move(h)); });
}

void AnyStream::teardownNow(beast::role_type role, beast::error_code& ec) {
  impl_->visit([&](auto& s) {
    using beast::websocket::teardown;
    teardown(role, s, ec);
  });
}

// Beast finds this by argument-dependent lookup, so it must stay in AnyStream's namespace.
void teardown(beast::role_type role, AnyStream& s, beast::error_code& ec) {
  s.teardownNow(role, ec);
}

}  // namespace pellio::relay
