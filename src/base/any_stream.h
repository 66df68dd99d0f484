// A connection's byte stream, plain TCP or TLS over TCP, behind one type.
//
// HTTP reading and writing and the WebSocket are composed operations of
// Beast and Asio, templates over the stream they run on. Run on either kind
// of stream, each would be compiled twice; run on this one, once, and once
// for every program part that speaks them: the hub's front (a server), the
// connector's WebSocket client and the phone stand-in's HTTP client. A
// WebSocket's role is chosen at run time, so the hub that the connector
// serves in LAN direct mode and the connector's own dial to it run the same
// code. Only the few lines that read and write a concrete stream
// (any_stream.cpp) know which kind it is. The cost is one indirect call per
// read or write that reaches the socket.
//
// Includes Beast: for the files that speak HTTP or WebSocket, never for a
// header that other modules include.
//
// Thread safety: as Beast's streams. At most one read and one write may be
// pending at a time, on the stream's executor.
#pragma once

#include <array>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "base/asio.h"

namespace pellio {

// The completion handler of one read or write, its type erased, with the
// executor and the cancellation slot it is associated with: the operation
// above continues on that executor, and a cancellation of it reaches the
// socket. (Asio's own any_completion_handler cannot be posted by Beast in
// this Boost release.)
class IoHandler {
 public:
  using executor_type = asio::any_io_executor;
  using cancellation_slot_type = asio::cancellation_slot;

  template <class Handler>
  IoHandler(Handler&& h, const executor_type& fallback)
      : ex_(asio::get_associated_executor(h, fallback)),
        slot_(SlotOf(h)),
        fn_(new Model<std::decay_t<Handler>>(std::forward<Handler>(h))) {}
  IoHandler(IoHandler&& o) noexcept
      : ex_(std::move(o.ex_)), slot_(o.slot_), fn_(std::exchange(o.fn_, nullptr)) {}
  IoHandler(const IoHandler&) = delete;
  IoHandler& operator=(const IoHandler&) = delete;
  ~IoHandler() {
    if (fn_) fn_->destroy();
  }

  executor_type get_executor() const noexcept { return ex_; }
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }

  void operator()(boost::beast::error_code ec, size_t n) {
    std::exchange(fn_, nullptr)->call(ec, n);
  }

 private:
  struct Fn {
    // Both free the function object; `call` does so before the upcall, so
    // the handler may start the next operation into the freed memory.
    virtual void call(boost::beast::error_code ec, size_t n) = 0;
    virtual void destroy() = 0;

   protected:
    ~Fn() = default;
  };
  template <class Handler>
  struct Model final : Fn {
    explicit Model(Handler&& h) : h(std::move(h)) {}
    explicit Model(const Handler& h) : h(h) {}
    void call(boost::beast::error_code ec, size_t n) override {
      Handler local(std::move(h));
      delete this;
      std::move(local)(ec, n);
    }
    void destroy() override { delete this; }
    Handler h;
  };
  template <class Handler>
  static cancellation_slot_type SlotOf(const Handler& h) {
    auto slot = asio::get_associated_cancellation_slot(h);
    if constexpr (std::is_convertible_v<decltype(slot), cancellation_slot_type>)
      return slot;
    else
      return {};
  }

  executor_type ex_;
  cancellation_slot_type slot_;
  Fn* fn_;
};

class AnyStream {
 public:
  using executor_type = asio::any_io_executor;
  using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

  // A plain connection.
  explicit AnyStream(boost::beast::tcp_stream tcp);
  // A TLS connection over `tcp`, its handshake (either side's) still to be
  // made. `tls` must outlive the stream.
  AnyStream(boost::beast::tcp_stream tcp, asio::ssl::context& tls);
  AnyStream(AnyStream&&) noexcept;
  AnyStream& operator=(AnyStream&&) noexcept;
  ~AnyStream();

  executor_type get_executor();

  // The TCP stream underneath, which beast::get_lowest_layer also finds:
  // timeouts are set there, and the socket is connected and closed there.
  boost::beast::tcp_stream& next_layer();

  // Whether the bytes travel in TLS records.
  bool IsTls() const;

  // The plain connection's TCP stream: to be moved elsewhere whole, or
  // torn down. REQUIRES: !IsTls().
  boost::beast::tcp_stream& Plain();

  // The TLS stream: its peer's name and verification are set there before
  // the handshake. REQUIRES: IsTls().
  TlsStream& Tls();

  // The TLS handshake, as `side`. REQUIRES: IsTls().
  awaitable<boost::beast::error_code> Handshake(asio::ssl::stream_base::handshake_type side);

  // From now on, the end of a WebSocket on this stream (whoever closes it)
  // closes the socket at once: no TLS close_notify, no wait for the peer to
  // drop TCP. Waiting for the peer has no time limit of its own, and a
  // client's reader cannot report the connection gone until it ends.
  void CloseAtTeardown() { closeAtTeardown_ = true; }
  bool ClosesAtTeardown() const { return closeAtTeardown_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::beast::error_code, size_t)>(
        [this](auto handler, const MutableBufferSequence& b) {
          readSome(gather(b, readBufs_), IoHandler(std::move(handler), get_executor()));
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::beast::error_code, size_t)>(
        [this](auto handler, const ConstBufferSequence& b) {
          writeSome(gather(b, writeBufs_), IoHandler(std::move(handler), get_executor()));
        },
        token, buffers);
  }

  // What a WebSocket does to end the connection under it (see teardown and
  // async_teardown below). `done` gets the error only.
  void TeardownNow(boost::beast::role_type role, boost::beast::error_code& ec);
  void AsyncTeardown(boost::beast::role_type role, IoHandler done);

 private:
  // A read or write of a sequence longer than this takes its first pieces
  // only, as a partial read or write may: the socket gathers no more in one
  // call either.
  static constexpr size_t kMaxPieces = 16;

  // Copies the leading pieces of `in` into `out`, which lives as long as
  // the operation does (one of each kind is pending at most).
  template <class Sequence, class Buffer>
  static std::span<const Buffer> gather(const Sequence& in, std::array<Buffer, kMaxPieces>& out) {
    size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(in);
         it != asio::buffer_sequence_end(in) && n < kMaxPieces; ++it)
      out[n++] = Buffer(*it);
    return std::span<const Buffer>(out.data(), n);
  }

  void readSome(std::span<const asio::mutable_buffer> b, IoHandler h);
  void writeSome(std::span<const asio::const_buffer> b, IoHandler h);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::array<asio::mutable_buffer, kMaxPieces> readBufs_;
  std::array<asio::const_buffer, kMaxPieces> writeBufs_;
  bool closeAtTeardown_ = false;
};

// Found by the WebSocket stream (argument-dependent lookup) when it closes.
void teardown(boost::beast::role_type role, AnyStream& s, boost::beast::error_code& ec);

// The WebSocket's own operation continues from the handler, on the
// handler's executor. The handler is erased here, as a read's is, so that
// the concrete streams' teardowns are compiled once, in any_stream.cpp,
// rather than once for each operation that may close.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, AnyStream& s, TeardownHandler&& handler) {
  auto ex = asio::get_associated_executor(handler, s.get_executor());
  auto done = [h = std::forward<TeardownHandler>(handler)](boost::beast::error_code ec,
                                                           size_t) mutable { std::move(h)(ec); };
  s.AsyncTeardown(role, IoHandler(asio::bind_executor(ex, std::move(done)), ex));
}

}  // namespace pellio
