// The connector's WebSocket client toward a hub: one text-message socket with
// bounded handshake and writes, pings, and an immediate close.
//
// "ws://" is used for "http://" origins, which must resolve to loopback
// addresses only (the local hub of LAN direct mode, or a relay under test);
// "wss://" for "https://" origins, with the server's certificate verified
// against the system's trust store and its host name checked. Verification is
// never switched off.
//
// Ownership: a wsConn is shared (std::shared_ptr) by the tasks of one
// connection; it is closed by whoever ends the connection.
// Thread safety: every member may be called from any thread and from several
// tasks at once, with one restriction: read() must only be called by one task
// (the connection's reader). Writes are serialised, so whole messages never
// interleave.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "link/frame.h"

namespace pellio::companion {

struct dialSettings {
  // The whole opening (name resolution, TCP, TLS and the WebSocket upgrade).
  std::chrono::milliseconds handshakeTimeout{15000};
  // Largest incoming message; a larger one fails the connection.
  size_t maxMessageBytes = link::kMaxMessageBytes;
  // Looks up a host name, nothing when it cannot; empty: the system's
  // resolver. The lookup runs on a thread of its own that may be left behind
  // and still running as the program exits, so it must not touch anything
  // with static lifetime. Tests put a name server that never answers here.
  std::function<std::optional<std::vector<asio::ip::tcp::endpoint>>(const std::string& host,
                                                                    uint16_t port)>
      lookup;
};

// The close frame that a peer sent. The reason is the peer's own text (at
// most 123 bytes): outside input, not to be shown as it stands.
struct peerClose {
  uint16_t code = 0;
  std::string reason;
};

class wsConn {
 public:
  virtual ~wsConn() = default;

  // Writes `text` as one text message; fails with errConnectionLost() when the
  // write fails or does not finish within `timeout` (the socket is then
  // closed, since a half-written message leaves it unusable).
  virtual awaitable<Status> send(std::string text, Clock::duration timeout) = 0;

  // The next text message. Fails with errConnectionLost() once the socket is
  // closed, broken, or sent a message over the limit (the socket is then
  // closed), and with errNotTextMessage() for a binary message (the socket
  // stays open, for the caller's closeWith()).
  // REQUIRES: only one task calls read().
  virtual awaitable<Result<std::string>> read() = 0;

  // Sends a WebSocket ping and waits at most `timeout` for a pong. The pong is
  // noticed by the reader, so a read() must be pending meanwhile.
  virtual awaitable<Status> ping(ContextPtr ctx, Clock::duration timeout) = 0;

  // Sends a close frame with status `code`, waits at most `timeout` for the
  // peer's closing answer, then closes the socket. For refusing a peer that
  // broke the protocol, so that it learns why.
  // REQUIRES: no read() is pending (the closing handshake reads).
  virtual awaitable<void> closeWith(uint16_t code, Clock::duration timeout) = 0;

  // Closes the socket at once, without a closing handshake; pending and later
  // operations fail. Safe to call more than once and from any thread.
  virtual void close() = 0;

  // The close frame the peer sent, once a read() has failed on it; nothing
  // before that, or when the connection ended any other way.
  virtual std::optional<peerClose> closedByPeer() const = 0;
};

// Opens a WebSocket to `url_origin` followed by `path`, without an Origin
// header and without following redirects. Errors: errRedirectAnswer() when the
// server answered the upgrade with a 3xx status; errConnectionLost() for every
// other failure (bad origin, resolution, refusal, TLS, time-out, `ctx` ended).
awaitable<Result<std::shared_ptr<wsConn>>> dialWebSocket(ContextPtr ctx,
                                                         std::string_view url_origin,
                                                         std::string_view path,
                                                         const dialSettings& settings);

// "连接中断": the connection failed or broke.
const Error& errConnectionLost();
// The peer sent a binary message where only text messages are spoken.
const Error& errNotTextMessage();
// "中继返回跳转，请直接填写最终 HTTPS 地址": the server answered with a redirect.
const Error& errRedirectAnswer();

}  // namespace pellio::companion
