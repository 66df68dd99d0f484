// HTTP message headers as bytes on the wire.
//
// Our programs write an answer or a request that is not a file as two
// buffers in one write: these bytes and the body. The bytes are exactly what
// Beast's serializer writes for the same message (start line, fields in
// their order, blank line), without its buffer-sequence machinery, which
// cost the relay about a fifth of its work per call and the phone stand-in
// about a third of its own.
//
// Thread safety: pure functions.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/http/message.hpp>
#include <string>
#include <string_view>

namespace pellio {

// The status line and every field of `res`, ending with the blank line.
// REQUIRES: the fields are final (keep_alive and prepare_payload applied).
std::string HeaderBytes(const boost::beast::http::response_header<>& res);

// The request line and every field of `req`, ending with the blank line.
// REQUIRES: the fields are final (keep_alive and prepare_payload applied).
std::string HeaderBytes(const boost::beast::http::request_header<>& req);

// The two buffers of one such write, `head` then `body`, for async_write.
// Not a two-buffer array: Asio's special case for exactly two buffers hands
// the stream an empty first buffer once `head` is written, which Beast's TLS
// stream answers by writing nothing, and the write then ends early without
// an error, a body over 16 KiB unsent. The general path skips what is done.
// REQUIRES: both stay alive and unchanged until the write completes.
inline auto WireOf(std::string_view head, std::string_view body) {
  return boost::beast::buffers_cat(boost::asio::const_buffer(head.data(), head.size()),
                                   boost::asio::const_buffer(body.data(), body.size()));
}

}  // namespace pellio
