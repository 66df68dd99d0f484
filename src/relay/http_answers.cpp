/*
 * Builds the front's short answers in memory: each one goes through answer(), which stamps the
 * security headers first, so later code can add to or replace them.
 */
#include "relay/http_answers.h"

namespace pellio::relay {
namespace {

constexpr std::string_view kCsp =
    "default-src 'self'; object-src 'none'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'none'";

}  // namespace

void securityHeaders(http::fields& h) {
  h.set("X-Content-Type-Options", "nosniff");
  h.set("Referrer-Policy", "no-referrer");
  h.set("X-Frame-Options", "DENY");
  // set() replaces an earlier value, so an answer that may be cached must set its own
  // Cache-Control after this call.
  h.set(http::field::cache_control, "no-store");
  h.set("Content-Security-Policy", kCsp);
}

stringResponse answer(http::status status, std::string body, std::string_view type) {
  // 11 is Beast's way of writing HTTP/1.1.
  stringResponse res{status, 11};
  securityHeaders(res.base());
  if (!type.empty()) res.set(http::field::content_type, type);
  res.body() = std::move(body);
  return res;
}

stringResponse jsonResponse(const jsonAnswer& a) {
  return answer(static_cast<http::status>(a.status), a.body, "application/json");
}

stringResponse notFound() {
  return answer(http::status::not_found, "404 page not found\n", "text/plain; charset=utf-8");
}

stringResponse methodNotAllowed(std::string_view allow) {
  auto res =
      answer(http::status::method_not_allowed, "Method Not Allowed\n", "text/plain; charset=utf-8");
  // HTTP requires a 405 to name the allowed methods.
  res.set(http::field::allow, allow);
  return res;
}

}  // namespace pellio::relay
