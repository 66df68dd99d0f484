// Header bytes must be the serializer's, byte for byte: peers and tests read
// them as they always were.
#include "base/http_wire.h"

#include <gtest/gtest.h>

#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <sstream>

namespace pellio {
namespace {

namespace http = boost::beast::http;

// Finishes `m` with `body` and compares our bytes with Beast's.
template <bool isRequest>
void ExpectSerializersAgree(http::message<isRequest, http::string_body>& m, const std::string& body,
                            bool keep) {
  // The body has to be in place before prepare_payload(), which derives Content-Length from its
  // size. keep_alive() writes a Connection field only where the choice differs from the version's
  // default: "close" for 1.1 with keep false, "keep-alive" for 1.0 with keep true.
  m.body() = body;
  m.keep_alive(keep);
  m.prepare_payload();
  std::ostringstream beast;
  // Streaming a message writes header and body together, so the body is appended to HeaderBytes()
  // below before the two texts are compared.
  beast << m;
  SCOPED_TRACE(beast.str());
  EXPECT_EQ(HeaderBytes(m.base()) + body, beast.str());
}

TEST(HeaderBytes, MatchTheSerializer) {
  struct Case {
    http::status status;
    unsigned version;
    bool keep;
    std::string body;
    bool extra;  // a field Beast does not know by name, and a custom reason
  };
  // The rows pair both versions with both keep values, so each form of the Connection field,
  // present or absent, occurs. Status 599 has no named constant in Beast, which makes the reason
  // phrase the library's fallback text.
  const Case cases[] = {
      {http::status::ok, 11, true, R"({"type":"response"})", false},
      {http::status::ok, 11, false, "", false},
      {http::status::not_found, 11, true, "404 page not found\n", true},
      {http::status::method_not_allowed, 10, false, "Method Not Allowed\n", false},
      {http::status::too_many_requests, 10, true, "x", true},
      {static_cast<http::status>(599), 11, true, "", false},
  };
  for (const auto& c : cases) {
    http::response<http::string_body> res{c.status, c.version};
    res.set("X-Content-Type-Options", "nosniff");
    res.set(http::field::content_type, "application/json");
    if (c.extra) {
      // The value itself contains ": ", the separator that also stands between name and value.
      res.set("X-Odd-Name", "a: b");
      res.reason("Custom Reason");
    }
    ExpectSerializersAgree(res, c.body, c.keep);
  }
}

TEST(HeaderBytes, MatchTheSerializerForRequests) {
  struct Case {
    http::verb method;
    std::string target;
    bool keep;
    std::string body;
  };
  // An empty GET gets no Content-Length from prepare_payload(), while a POST gets one.
  const Case cases[] = {
      {http::verb::post, "/mobile/api/call", true, R"({"type":"request"})"},
      {http::verb::get, "/healthz", false, ""},
      {http::verb::post, "/mobile/api/devices", false, "{}"},
  };
  for (const auto& c : cases) {
    http::request<http::string_body> req{c.method, c.target, 11};
    req.set(http::field::host, "127.0.0.1:8080");
    req.set(http::field::origin, "http://127.0.0.1:8080");
    req.set(http::field::authorization, "Bearer abc");
    ExpectSerializersAgree(req, c.body, c.keep);
  }
}

}  // namespace
}  // namespace pellio
