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

#include <boost/beast/http/message.hpp>
#include <string>

namespace pellio {

// The status line and every field of `res`, ending with the blank line.
// REQUIRES: the fields are final (keep_alive and prepare_payload applied).
std::string HeaderBytes(const boost::beast::http::response_header<>& res);

// The request line and every field of `req`, ending with the blank line.
// REQUIRES: the fields are final (keep_alive and prepare_payload applied).
std::string HeaderBytes(const boost::beast::http::request_header<>& req);

}  // namespace pellio
