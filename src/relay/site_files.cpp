/*
 * Answers requests for the web site's files. staticSite wraps the two folders in a fileRoutes
 * object, whose answer asks staticFile whether a path names a file and hands a match to
 * answerFile. There the file is opened, its size and time are weighed against the request's
 * conditions, and either `send` gets the file with its header or `res` gets an answer without file
 * bytes.
 */
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "relay/file_serving.h"
#include "relay/http_answers.h"
#include "relay/static_site.h"

namespace pellio::relay {
namespace {

// An absent field stays nullopt, which keeps it apart from one sent empty. The views point into
// `req`, so it must outlive their use.
fileConditions conditionsOf(const http::fields& req) {
  auto get = [&](http::field f) -> std::optional<std::string_view> {
    auto it = req.find(f);
    if (it == req.end()) return std::nullopt;
    return std::string_view(it->value());
  };
  return fileConditions{get(http::field::if_match),      get(http::field::if_unmodified_since),
                        get(http::field::if_none_match), get(http::field::if_modified_since),
                        get(http::field::range),         get(http::field::if_range)};
}

stringResponse fileOpenFailure(const Error& e) {
  if (e.Is(platform::FileMissing())) return notFound();
  if (e.Is(platform::FileDenied())) {
    return answer(http::status::forbidden, "403 Forbidden\n", "text/plain; charset=utf-8");
  }
  return answer(http::status::internal_server_error, "500 Internal Server Error\n",
                "text/plain; charset=utf-8");
}

// The web front and the downloads area, each a folder given at start-up.
class staticSiteRoutes : public fileRoutes {
 public:
  staticSiteRoutes(std::string web, std::string downloads)
      : web_(std::move(web)), downloads_(std::move(downloads)) {}

  bool answer(std::string_view path, const http::fields& req, bool get,
              std::optional<fileSend>& send, std::optional<stringResponse>& res) const override {
    auto file = staticFile(path, web_, downloads_);
    if (!file) return false;
    if (get) {
      answerFile(*file, req, send, res);
    } else {
      // Only a path that names a file gets this refusal; for other paths the method is not looked
      // at and false leaves the answer to the caller.
      res = methodNotAllowed("GET, HEAD");
    }
    return true;
  }

 private:
  const std::string web_, downloads_;
};

}  // namespace

void answerFile(const fileAnswer& f, const http::fields& req, std::optional<fileSend>& send,
                std::optional<stringResponse>& res) {
  auto opened = platform::ReadOnlyFile::OpenWithin(f.folder, f.path);
  if (!opened) {
    res = fileOpenFailure(opened.error());
    return;
  }
  // Size, times and tag are taken from the opened file, not by a second look at its path, so the
  // header describes the same file that `send` carries away.
  const fileStamp stamp{opened->size(), opened->ModifiedS(),
                        fileTag(opened->size(), opened->ModifiedNs())};
  filePlan plan = planFileAnswer(conditionsOf(req), stamp);
  http::response<http::empty_body> h{static_cast<http::status>(plan.status), 11};
  securityHeaders(h.base());
  // Date lets a client judge whether Last-Modified, to the second, can tell
  // this file from one put in place within the same second.
  auto now = std::chrono::system_clock::now().time_since_epoch();
  h.set(http::field::date, formatHttpDate(std::chrono::floor<std::chrono::seconds>(now).count()));
  h.set(http::field::etag, stamp.tag);
  if (stamp.modifiedS > 0) h.set(http::field::last_modified, formatHttpDate(stamp.modifiedS));
  h.set(http::field::accept_ranges, "bytes");
  if (!plan.contentRange.empty()) h.set(http::field::content_range, plan.contentRange);
  // These statuses send no file bytes: 304 and 412 keep an empty body, 416 gets a line of text.
  // They return before the file's own type and disposition are set.
  if (plan.status == 304 || plan.status == 412 || plan.status == 416) {
    res = stringResponse(std::move(h.base()));
    if (plan.status == 416) {
      res->set(http::field::content_type, "text/plain; charset=utf-8");
      res->body() = "416 Requested Range Not Satisfiable\n";
    }
    return;
  }
  h.set(http::field::content_type, f.type);
  if (!f.disposition.empty()) h.set(http::field::content_disposition, f.disposition);
  // The header message has an empty body type, so the length must be given by hand, and it must
  // equal the length passed to `send`.
  h.content_length(plan.length);
  send.emplace(fileSend{std::move(*opened), std::move(h), plan.offset, plan.length});
}

std::shared_ptr<const fileRoutes> staticSite(std::string web, std::string downloads) {
  if (web.empty() && downloads.empty()) return nullptr;
  return std::make_shared<staticSiteRoutes>(std::move(web), std::move(downloads));
}

}  // namespace pellio::relay
