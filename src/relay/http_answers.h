// The HTTP front's answers as Beast messages: the security headers every
// answer carries, the plain and JSON answers, and the answer to a static
// file (its validators, conditions and ranges).
//
// Internal to the relay's front (it includes Beast).
//
// Thread safety: pure functions, apart from the file they open.
#pragma once

#include <boost/beast/http.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "relay/api.h"
#include "relay/static_site.h"

namespace pellio::relay {

namespace http = boost::beast::http;

using stringResponse = http::response<http::string_body>;

// The headers every answer carries.
void securityHeaders(http::fields& h);
// An answer with `body` of content type `type` (none when empty).
stringResponse answer(http::status status, std::string body, std::string_view type);
// The API's answer, as "application/json".
stringResponse jsonResponse(const jsonAnswer& a);
// The router's standard answers.
stringResponse notFound();
stringResponse methodNotAllowed(std::string_view allow);

// A file answer ready to send: the open file, the header, and the bytes of
// the file that follow it.
struct fileSend {
  platform::ReadOnlyFile file;
  http::response<http::empty_body> header;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// How the front answers the paths that no route of its own names: the
// public relay's static files (site_files.cpp). A front without it answers
// them 404, and links none of that code.
class fileRoutes {
 public:
  virtual ~fileRoutes() = default;
  // False when `path` names no file. Otherwise the answer to a GET or HEAD
  // (`get`) or to another method, in `send` or `res`.
  virtual bool answer(std::string_view path, const http::fields& req, bool get,
                      std::optional<fileSend>& send, std::optional<stringResponse>& res) const = 0;
};

// What a GET or HEAD of `f` answers, given the request's header `req`: the
// file or a part of it in `send`, or a bodiless or short answer in `res`.
void answerFile(const fileAnswer& f, const http::fields& req, std::optional<fileSend>& send,
                std::optional<stringResponse>& res);

}  // namespace pellio::relay
