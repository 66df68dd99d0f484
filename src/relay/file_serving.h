// What a GET or HEAD for a static file answers, given the request's
// conditional and range headers: the whole file, one byte range of it, "not
// modified", or a failed precondition. Files carry no entity tags; the time
// of their last change is their only validator.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellio::relay {

// The request headers that bear on a file answer; each absent when the
// request does not carry it.
struct FileConditions {
  std::optional<std::string_view> ifMatch;
  std::optional<std::string_view> ifUnmodifiedSince;
  std::optional<std::string_view> ifNoneMatch;
  std::optional<std::string_view> ifModifiedSince;
  std::optional<std::string_view> range;
  std::optional<std::string_view> ifRange;
};

struct FilePlan {
  int status = 200;          // 200, 206, 304, 412 or 416
  uint64_t offset = 0;       // the first byte sent (200 and 206)
  uint64_t length = 0;       // how many bytes are sent (200 and 206)
  std::string contentRange;  // the Content-Range value, for 206 and 416
};

// The answer to a request with `c` for a file of `size` bytes last changed at
// `modified_s` (seconds since 1970, UTC; 0 or less when unknown, which turns
// the date conditions off).
FilePlan PlanFileAnswer(const FileConditions& c, uint64_t size, int64_t modified_s);

// `unix_s` as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string FormatHttpDate(int64_t unix_s);

// An HTTP date in any of the three forms HTTP/1.1 accepts (the one above,
// the obsolete "Sunday, 06-Nov-94 08:49:37 GMT" and asctime's
// "Sun Nov  6 08:49:37 1994"), as seconds since 1970; nullopt when it is not
// one.
std::optional<int64_t> ParseHttpDate(std::string_view text);

}  // namespace pellio::relay
