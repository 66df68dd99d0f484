#include "relay/http_io.h"

#include <array>

#include "platform/net.h"

namespace pellio::relay {
namespace {

// Under TLS, how often a waiting call looks again whether a phone that has
// sent more bytes has also hung up.
inline constexpr Clock::duration kTlsHangUpRecheck = std::chrono::milliseconds(200);
inline constexpr size_t kLingerBytes = 256 * 1024;
inline constexpr Clock::duration kLingerTime = std::chrono::seconds(1);

// watchHangUp under TLS again after kTlsHangUpRecheck. `watching` is cleared
// before `sock` can go away, and the timer looks at it before touching `sock`.
void recheckHangUp(tcp::socket& sock, ContextPtr phone,
                   std::shared_ptr<std::atomic<bool>> watching) {
  auto later = std::make_shared<asio::steady_timer>(sock.get_executor(), kTlsHangUpRecheck);
  later->async_wait([&sock, phone, watching, later](boost::system::error_code ec) {
    if (ec || !watching->load()) return;
    watchHangUp(sock, phone, watching, true);
  });
}

}  // namespace

void watchHangUp(tcp::socket& sock, ContextPtr phone, std::shared_ptr<std::atomic<bool>> watching,
                 bool tls) {
  sock.async_wait(tcp::socket::wait_read,
                  [&sock, phone, watching, tls](boost::system::error_code ec) {
                    if (ec || !watching->load()) return;
                    char c;
                    boost::system::error_code pec;
                    sock.non_blocking(true, pec);
                    size_t got = sock.receive(asio::buffer(&c, 1), tcp::socket::message_peek, pec);
                    boost::system::error_code ignored;
                    sock.non_blocking(false, ignored);
                    if (pec == asio::error::would_block || pec == asio::error::try_again) {
                      watchHangUp(sock, phone, watching, tls);
                    } else if (got == 0 || pec) {
                      phone->Cancel();
                    } else if (tls) {
                      if (platform::PeerStoppedSending(sock.native_handle())) {
                        phone->Cancel();
                      } else {
                        // The unread bytes keep the socket readable, so
                        // waiting for readiness again would return at once
                        // and spin: look again a little later instead.
                        recheckHangUp(sock, phone, watching);
                      }
                    }
                  });
}

// The execution context behind `ex`, through any strand.
const asio::execution_context* contextOf(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

// `sock`'s descriptor on `to`'s reactor instead of its own. Nothing when the
// hand-over failed; the descriptor is closed then.
// REQUIRES: no operation is pending on `sock`.
std::optional<tcp::socket> rehome(tcp::socket& sock, const asio::any_io_executor& to) {
  boost::system::error_code ec;
  auto protocol = sock.local_endpoint(ec).protocol();
  if (ec) return std::nullopt;
  auto fd = sock.release(ec);
  if (ec) return std::nullopt;
  tcp::socket moved(to);
  moved.assign(protocol, fd, ec);
  if (ec) {
    // Nobody owns the descriptor now: adopt it here again only to close it.
    tcp::socket orphan(sock.get_executor());
    boost::system::error_code ignored;
    orphan.assign(protocol, fd, ignored);
    return std::nullopt;
  }
  return moved;
}

// Half-closes and discards at most kLingerBytes of input, for kLingerTime.
awaitable<void> linger(beast::tcp_stream& lowest) {
  boost::system::error_code ec;
  lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
  lowest.expires_after(kLingerTime);
  std::array<char, 4096> sink;
  size_t total = 0;
  while (total < kLingerBytes) {
    auto [rec, n] =
        co_await lowest.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    total += n;
  }
}

}  // namespace pellio::relay
