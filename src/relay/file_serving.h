// What a GET or HEAD for a static file answers, given the request's
// conditional and range headers: the whole file, one byte range of it, "not
// modified", or a failed precondition. A file's validators are its entity
// tag (fileTag: its size and its time of change to the nanosecond) and the
// time of its last change in whole seconds.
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
struct fileConditions {
  std::optional<std::string_view> ifMatch;
  std::optional<std::string_view> ifUnmodifiedSince;
  std::optional<std::string_view> ifNoneMatch;
  std::optional<std::string_view> ifModifiedSince;
  std::optional<std::string_view> range;
  std::optional<std::string_view> ifRange;
};

struct filePlan {
  int status = 200;          // 200, 206, 304, 412 or 416
  uint64_t offset = 0;       // the first byte sent (200 and 206)
  uint64_t length = 0;       // how many bytes are sent (200 and 206)
  std::string contentRange;  // the Content-Range value, for 206 and 416
};

// What the answer knows of the file.
struct fileStamp {
  uint64_t size = 0;
  int64_t modifiedS = 0;  // seconds since 1970, UTC; 0 or less: unknown,
                          // which turns the date conditions off
  std::string tag;        // its entity tag, quotes included; empty: none
};

// The strong entity tag of a file of `size` bytes last changed at
// `modifiedNs` (nanoseconds since 1970). A new build put in place keeps a
// tag of its own even when a copy kept the old file's time to the second.
std::string fileTag(uint64_t size, int64_t modifiedNs);

// The answer to a request with `c` for the file `f`.
filePlan planFileAnswer(const fileConditions& c, const fileStamp& f);

// `unix_s` as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string formatHttpDate(int64_t unix_s);

// An HTTP date in any of the three forms HTTP/1.1 accepts (the one above,
// the obsolete "Sunday, 06-Nov-94 08:49:37 GMT" and asctime's
// "Sun Nov  6 08:49:37 1994"), as seconds since 1970; nullopt when it is not
// one.
std::optional<int64_t> parseHttpDate(std::string_view text);

}  // namespace pellio::relay
