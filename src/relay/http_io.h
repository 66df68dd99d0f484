// The HTTP front's reading and writing on one connection: answers with
// their bodies and files, lingering after an unread body, the watch for a
// phone that hangs up while its call waits, and moving a connection's
// descriptor to another thread.
//
// Internal to the relay's front (it includes Beast).
//
// Thread safety: each function works on one connection, on its executor.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "base/http_wire.h"
#include "relay/http_answers.h"
#include "relay/server.h"

namespace pellio::relay {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using upgradeRequest = std::unique_ptr<http::request<http::empty_body>>;

// A file answer is read and written in pieces of this size; each piece has
// the whole write time-out, so a large download on a slow link is not cut.
inline constexpr size_t kFileChunkBytes = 64 * 1024;

// Cancels `phone` when the peer of `sock` closes its side while a call waits.
// Readiness can be reported without data, so the peek never blocks and the
// wait is armed again until something definite is seen. On plain TCP,
// pipelined data ends the watch: that phone is evidently still there. Under
// TLS the bytes may be the phone's close_notify, which is sealed like any
// record, so the watch goes on until the half-close behind it shows.
void watchHangUp(tcp::socket& sock, ContextPtr phone, std::shared_ptr<std::atomic<bool>> watching,
                 bool tls);

// The execution context behind `ex`, through any strand.
const asio::execution_context* contextOf(const asio::any_io_executor& ex);

// `sock`'s descriptor on `to`'s reactor instead of its own. Nothing when the
// hand-over failed; the descriptor is closed then.
// REQUIRES: no operation is pending on `sock`.
std::optional<tcp::socket> rehome(tcp::socket& sock, const asio::any_io_executor& to);

// What one request came to: an answer to write, or the connection handed on
// (to the computer socket, or with a call to another thread).
struct outcome {
  std::optional<stringResponse> res;
  std::optional<fileSend> file;
  bool head = false;      // HEAD: the header only
  bool keep = false;      // the connection may serve another request
  bool bodyRead = false;  // the request's body was read to its end
  bool unread = false;    // part of the body is still on the wire
  upgradeRequest upgrade;
  std::unique_ptr<admission> place;             // with `upgrade`
  std::optional<asio::any_io_executor> moveTo;  // with Carry::call
};

// Half-closes and discards what the peer still sends, within bounds.
awaitable<void> linger(beast::tcp_stream& lowest);

// Writes the header of `f` and, unless `headOnly`, its bytes of the file.
// A file that cannot be read to the promised length fails the answer: the
// connection must then close, as the peer counts on that length.
template <class Stream>
awaitable<beast::error_code> sendFile(Stream& s, fileSend& f, bool headOnly,
                                      const ListenOptions& lo) {
  auto& lowest = beast::get_lowest_layer(s);
  std::string head = HeaderBytes(f.header.base());
  uint64_t left = headOnly ? 0 : f.length;
  std::vector<char> chunk(static_cast<size_t>(std::min<uint64_t>(left, kFileChunkBytes)));
  uint64_t at = f.offset;
  bool headSent = false;
  do {
    size_t n = 0;
    if (left > 0) {
      auto got = f.file.ReadAt(at, chunk.data(),
                               static_cast<size_t>(std::min<uint64_t>(left, chunk.size())));
      if (!got || *got == 0)
        co_return boost::system::errc::make_error_code(boost::system::errc::io_error);
      n = *got;
    }
    auto wire = WireOf(std::string_view(head).substr(headSent ? head.size() : 0),
                       std::string_view(chunk.data(), n));
    lowest.expires_after(lo.writeTimeout);
    auto [wec, written] = co_await asio::async_write(s, wire, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return wec;
    headSent = true;
    at += n;
    left -= n;
  } while (left > 0);
  co_return beast::error_code{};
}

// Writes `out`'s answer. False when the connection cannot go on: the write
// failed, or the answer closes it.
template <class Stream>
awaitable<bool> respond(Stream& s, outcome& out, const ListenOptions& lo) {
  auto& lowest = beast::get_lowest_layer(s);
  lowest.expires_after(lo.writeTimeout);
  beast::error_code wec;
  if (out.file) {
    out.file->header.keep_alive(out.keep);
    wec = co_await sendFile(s, *out.file, out.head, lo);
  }
  if (out.res) {
    out.res->keep_alive(out.keep);
    out.res->prepare_payload();
    // A 304 stands for the 200 it replaces: a length of 0 would misstate it.
    if (out.res->result() == http::status::not_modified)
      out.res->erase(http::field::content_length);
    // The header's bytes and the body in one gathered write: the same bytes
    // as Beast's serializer, for a fraction of its work.
    std::string head = HeaderBytes(out.res->base());
    // A HEAD answer is the header alone, its length that of the body it
    // stands for; a body after it would be read as the next answer.
    auto wire = WireOf(head, out.head ? std::string_view() : std::string_view(out.res->body()));
    std::tie(wec, std::ignore) =
        co_await asio::async_write(s, wire, asio::as_tuple(asio::use_awaitable));
  }
  if (wec) co_return false;
  if (out.keep) co_return true;
  // Closing on an unread body would reset the connection and could destroy
  // our answer before the peer reads it: stop sending, then swallow a
  // bounded amount of what is still coming.
  if (out.unread) co_await linger(lowest);
  co_return false;
}

}  // namespace pellio::relay
