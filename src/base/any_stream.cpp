/*
 * Forwards each operation of an AnyStream to the one concrete Beast stream held in its Impl, which
 * the constructor picks. The header's templates gather the buffers and erase the handler's type,
 * then enter through readSome, writeSome and AsyncTeardown. A TLS stream needs Handshake to
 * succeed before its first read or write.
 */
#include "base/any_stream.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <optional>
#include <utility>

namespace pellio {

namespace beast = boost::beast;
using TlsStream = AnyStream::TlsStream;

// Exactly one of the two is set: the TLS stream owns its TCP stream.
struct AnyStream::Impl {
  std::optional<beast::tcp_stream> plain;
  std::optional<TlsStream> tls;

  template <class Fn>
  decltype(auto) visit(Fn&& fn) {
    // Both calls must give results of one common type, so a callback that returns a value names
    // that type itself.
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

// Defaulted here because destroying the unique_ptr needs Impl complete. A moved-from stream holds
// no Impl, so it may only be assigned to or destroyed.
AnyStream::AnyStream(AnyStream&&) noexcept = default;
AnyStream& AnyStream::operator=(AnyStream&&) noexcept = default;
AnyStream::~AnyStream() = default;

AnyStream::executor_type AnyStream::get_executor() {
  return impl_->visit([](auto& s) -> executor_type { return s.get_executor(); });
}

beast::tcp_stream& AnyStream::next_layer() {
  return impl_->plain ? *impl_->plain : beast::get_lowest_layer(*impl_->tls);
}

bool AnyStream::IsTls() const { return impl_->tls.has_value(); }

beast::tcp_stream& AnyStream::Plain() { return *impl_->plain; }

AnyStream::TlsStream& AnyStream::Tls() { return *impl_->tls; }

awaitable<beast::error_code> AnyStream::Handshake(asio::ssl::stream_base::handshake_type side) {
  auto [ec] = co_await impl_->tls->async_handshake(side, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// The operation copies the span, not the buffer descriptors behind it. Those stay in the
// AnyStream's own array, so the object must not move while a read or write is pending.
void AnyStream::readSome(std::span<const asio::mutable_buffer> b, IoHandler h) {
  impl_->visit([&](auto& s) { s.async_read_some(b, std::move(h)); });
}

void AnyStream::writeSome(std::span<const asio::const_buffer> b, IoHandler h) {
  impl_->visit([&](auto& s) { s.async_write_some(b, std::move(h)); });
}

void AnyStream::TeardownNow(beast::role_type role, beast::error_code& ec) {
  if (closeAtTeardown_) {
    next_layer().socket().close(ec);
    return;
  }
  impl_->visit([&](auto& s) {
    using beast::websocket::teardown;
    teardown(role, s, ec);
  });
}

void AnyStream::AsyncTeardown(beast::role_type role, IoHandler done) {
  if (closeAtTeardown_) {
    beast::error_code ec;
    next_layer().socket().close(ec);
    // Never completed inside the initiating call: the WebSocket's operation
    // expects its continuation later, as from any other socket operation.
    auto ex = done.get_executor();
    asio::post(ex, beast::bind_front_handler(std::move(done), ec, size_t{0}));
    return;
  }
  impl_->visit([&](auto& s) {
    // Taken before `done` is moved into the lambda, which has no associated executor itself;
    // bind_executor gives it back.
    auto ex = done.get_executor();
    auto finish = [done = std::move(done)](beast::error_code ec) mutable { done(ec, 0); };
    using beast::websocket::async_teardown;
    async_teardown(role, s, asio::bind_executor(ex, std::move(finish)));
  });
}

void teardown(beast::role_type role, AnyStream& s, beast::error_code& ec) {
  s.TeardownNow(role, ec);
}

}  // namespace pellio
