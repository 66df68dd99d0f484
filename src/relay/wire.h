// An HTTP answer's header as bytes on the wire.
//
// The relay writes every answer that is not a file as two buffers in one
// write: these bytes and the body. The bytes are exactly what Beast's
// serializer writes for the same message (status line, fields in their
// order, blank line), without its buffer-sequence machinery, which cost the
// relay about a fifth of its work per call.
//
// Thread safety: a pure function.
#pragma once

#include <boost/beast/http/message.hpp>
#include <string>

namespace pellio::relay {

// The status line and every field of `res`, ending with the blank line.
// REQUIRES: the fields are final (keep_alive and prepare_payload applied).
std::string HeaderBytes(const boost::beast::http::response_header<>& res);

}  // namespace pellio::relay
