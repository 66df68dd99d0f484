// A computer's WebSocket, as the hub sees it through Socket: Beast's stream,
// driven by an Outbox for what is written when.
//
// Internal to the relay's front (it includes Beast); other modules see only
// Socket.
//
// Thread safety: as Socket. Everything past the public members runs on the
// connection's strand.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/asio.h"
#include "base/error.h"
#include "link/frame.h"
#include "relay/hub.h"
#include "relay/outbox.h"

namespace pellio::relay {

// The time a 1007 close frame may take to go out.
inline constexpr Clock::duration kCloseFrameTimeout = std::chrono::seconds(1);

template <class Stream>
class wsSocket : public computerSocket, public std::enable_shared_from_this<wsSocket<Stream>> {
 public:
  using wsStream = boost::beast::websocket::stream<Stream>;

  explicit wsSocket(wsStream ws)
      : ws_(std::move(ws)), strand_(ws_.get_executor()), timer_(strand_) {
    // Runs inside a read on the strand, while the socket (a member) lives.
    ws_.control_callback(
        [this](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
          if (kind == boost::beast::websocket::frame_type::pong) {
            outbox_.ponged(Clock::now());
            rearm();
          }
        });
  }

  wsStream& ws() { return ws_; }

  void send(std::string message, Clock::duration timeout,
            std::weak_ptr<const void> wanted) override {
    outbox::queuedMessage m{outbox::messageKind::kText, std::move(message), Clock::now() + timeout,
                            nullptr};
    m.conditional = true;
    m.wanted = std::move(wanted);
    enqueue(std::move(m));
  }

  awaitable<Status> write(const link::Frame& f, Clock::duration timeout) override {
    auto done = std::make_shared<writeDone>(co_await asio::this_coro::executor);
    enqueue(outbox::queuedMessage{outbox::messageKind::kText, link::EncodeFrameMessage(f),
                                  Clock::now() + timeout, writeDone::tell(done)});
    co_await done->waker.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return done->status;
  }

  awaitable<Result<link::Frame>> read(std::optional<Clock::duration> timeout) override {
    auto self = this->shared_from_this();
    std::optional<asio::steady_timer> limit;
    if (timeout) {
      // Closing is the only safe way to bound a read: a cancelled read
      // leaves the stream unusable anyway.
      limit.emplace(strand_, *timeout);
      limit->async_wait([self](boost::system::error_code ec) {
        if (!ec) self->closeNow();
      });
    }
    boost::beast::flat_buffer buf;
    auto [ec, n] = co_await ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (limit) limit->cancel();
    if (ec) co_return Fail(ec.message());
    Result<link::Frame> f = Fail(link::NotFrame());
    if (ws_.got_text()) {
      f = link::DecodeFrame(std::string_view(static_cast<const char*>(buf.data().data()), n));
    }
    if (!f) {
      // Not a frame: the connection ends with "invalid payload".
      auto done = std::make_shared<writeDone>(strand_);
      enqueue(outbox::queuedMessage{outbox::messageKind::kClose,
                                    {},
                                    Clock::now() + kCloseFrameTimeout,
                                    writeDone::tell(done)});
      co_await done->waker.async_receive(asio::as_tuple(asio::use_awaitable));
    }
    co_return f;
  }

  void keepAlive(Clock::duration every, Clock::duration wait) override {
    auto self = this->shared_from_this();
    asio::dispatch(strand_, [self, every, wait] {
      self->outbox_.keepAlive(every, wait, Clock::now());
      self->rearm();
    });
  }

  void setReadLimit(size_t bytes) override {
    auto self = this->shared_from_this();
    asio::dispatch(strand_, [self, bytes] { self->ws_.read_message_max(bytes); });
  }

  void close() override {
    auto self = this->shared_from_this();
    asio::dispatch(strand_, [self] { self->closeNow(); });
  }

  awaitable<void> refuse(std::string reason) override {
    auto done = std::make_shared<writeDone>(co_await asio::this_coro::executor);
    outbox::queuedMessage m{outbox::messageKind::kClose, std::move(reason),
                            Clock::now() + kCloseFrameTimeout, writeDone::tell(done)};
    m.closeCode = link::kCloseTryAgainLater;
    enqueue(std::move(m));
    co_await done->waker.async_receive(asio::as_tuple(asio::use_awaitable));
  }

  asio::any_io_executor executor() const override { return strand_; }

 private:
  // Tells a waiting write how its message went.
  struct writeDone {
    explicit writeDone(asio::any_io_executor ex) : waker(std::move(ex), 1) {}
    static std::function<void(Status)> tell(std::shared_ptr<writeDone> w) {
      return [w](Status st) {
        w->status = std::move(st);
        Fire(w->waker);
      };
    }
    Waker waker;
    Status status = Ok();
  };

  void enqueue(outbox::queuedMessage m) {
    auto self = this->shared_from_this();
    asio::dispatch(strand_, [self, m = std::move(m)]() mutable {
      self->outbox_.push(std::move(m));
      self->writeNext();
    });
  }

  // The members below run on the strand only.

  void writeNext() {
    if (const outbox::queuedMessage* m = outbox_.startNext()) {
      auto self = this->shared_from_this();
      auto wrote = [self](boost::system::error_code ec, size_t = 0) { self->wrote(ec); };
      switch (m->kind) {
        case outbox::messageKind::kText:
          ws_.text(true);
          ws_.async_write(asio::buffer(m->text), wrote);
          break;
        case outbox::messageKind::kPing:
          ws_.async_ping({}, wrote);
          break;
        case outbox::messageKind::kClose:
          ws_.async_close(
              boost::beast::websocket::close_reason(
                  static_cast<boost::beast::websocket::close_code>(m->closeCode), m->text),
              wrote);
          break;
      }
    }
    rearm();  // the new front's own limit may be nearer than the armed one
  }

  void wrote(boost::system::error_code ec) {
    if (outbox_.wrote(ec ? Fail(ec.message()) : Ok())) {
      closeNow();
      return;
    }
    writeNext();
  }

  // One timer for every limit, armed at the nearest and looked at again when
  // it fires, so a busy socket does not pay a timer per message.
  void rearm() {
    auto due = outbox_.wakeAt();
    if (!due || (armed_ && armedAt_ <= *due)) return;  // looked at again when it fires
    armed_ = true;
    armedAt_ = *due;
    const uint64_t generation = ++generation_;
    auto self = this->shared_from_this();
    timer_.expires_at(*due);
    timer_.async_wait([self, generation](boost::system::error_code ec) {
      if (generation != self->generation_) return;  // re-armed nearer since
      self->armed_ = false;
      if (ec) return;
      if (self->outbox_.tick(Clock::now()) == outbox::action::kClose) {
        self->closeNow();
        return;
      }
      self->writeNext();
    });
  }

  void closeNow() {
    if (!closed_) {
      closed_ = true;
      boost::beast::error_code ignored;
      boost::beast::get_lowest_layer(ws_).socket().close(ignored);
      timer_.cancel();
    }
    outbox_.close();
  }

  wsStream ws_;
  asio::any_io_executor strand_;
  asio::steady_timer timer_;
  outbox outbox_;
  bool closed_ = false;  // the descriptor is closed
  bool armed_ = false;
  Clock::time_point armedAt_{};
  uint64_t generation_ = 0;
};

}  // namespace pellio::relay
