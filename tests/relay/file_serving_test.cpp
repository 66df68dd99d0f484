// What a static file's GET answers under conditional and range headers, and
// the HTTP dates those headers carry.
#include "relay/file_serving.h"

#include <gtest/gtest.h>

namespace pellio::relay {
namespace {

constexpr int64_t kChanged = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// The three texts lie one second apart, the smallest step an HTTP date can show, so the cases meet
// equal, earlier and later right at the boundary.
constexpr const char* kAtChange = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* kBefore = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr const char* kAfter = "Sun, 06 Nov 1994 08:49:38 GMT";

// The plan is worked out from the conditions and a stamp alone, so no file is needed. If-Match
// decides before If-Unmodified-Since, and If-None-Match before If-Modified-Since; the date is not
// consulted when the tag header is present. If-Match and If-Range refuse a weak form of the file's
// tag, while If-None-Match accepts it.
TEST(filePlan, PreconditionsAndRanges) {
  struct Case {
    const char* name;
    fileConditions c;
    int status;
    // Compared only for 200 and 206; in the other rows the zeros are just placeholders.
    uint64_t offset, length;
    std::string contentRange;
    uint64_t size = 1000;
    // A time of 0 stands for unknown: date conditions then never hold, and the whole file is sent.
    int64_t modified = kChanged;
  };
  // The tag of the file below (1000 bytes, changed at 1 ns), and lists
  // holding it; kept here, as the cases only view them.
  const std::string ours = fileTag(1000, 1), weak_ours = "W/" + ours, listed = "\"a,b\", " + ours,
                    second = "\"v1\"," + ours;
  // Range ends are inclusive, so 0-499 is 500 bytes. A suffix counts from the end: -100 of 1000
  // starts at 900. An end past the file is cut to 999, so 990-5000 gives 10 bytes. Numbers too
  // large for 64 bits act as merely past the end: fine as an end, 416 as a start. Ranges outside
  // the file are dropped before counting, so 0-1 beside 2000-3000 is still a single range.
  const Case cases[] = {
      {"plain", {}, 200, 0, 1000, ""},
      {"first half", {.range = "bytes=0-499"}, 206, 0, 500, "bytes 0-499/1000"},
      {"from an offset", {.range = "bytes=500-"}, 206, 500, 500, "bytes 500-999/1000"},
      {"suffix", {.range = "bytes=-100"}, 206, 900, 100, "bytes 900-999/1000"},
      {"suffix past the start", {.range = "bytes=-2000"}, 206, 0, 1000, "bytes 0-999/1000"},
      {"end past the file", {.range = "bytes=990-5000"}, 206, 990, 10, "bytes 990-999/1000"},
      {"unit in capitals, spaces", {.range = " BYTES = 0-0 "}, 206, 0, 1, "bytes 0-0/1000"},
      {"huge end", {.range = "bytes=0-99999999999999999999999"}, 206, 0, 1000, "bytes 0-999/1000"},
      {"one of two inside", {.range = "bytes=0-1, 2000-3000"}, 206, 0, 2, "bytes 0-1/1000"},
      {"start at the end", {.range = "bytes=1000-"}, 416, 0, 0, "bytes */1000"},
      {"huge start", {.range = "bytes=99999999999999999999999-"}, 416, 0, 0, "bytes */1000"},
      {"empty suffix", {.range = "bytes=-0"}, 416, 0, 0, "bytes */1000"},
      {"empty file", {.range = "bytes=0-"}, 416, 0, 0, "bytes */0", 0},
      // Ranges the hub does not serve are ignored: the whole file follows.
      {"end before start", {.range = "bytes=5-2"}, 200, 0, 1000, ""},
      {"not a range", {.range = "bytes=abc"}, 200, 0, 1000, ""},
      {"other unit", {.range = "items=0-1"}, 200, 0, 1000, ""},
      {"no ranges", {.range = "bytes=,"}, 200, 0, 1000, ""},
      {"several ranges", {.range = "bytes=0-1,5-6"}, 200, 0, 1000, ""},
      // If-Range: a date must be the file's own; an entity tag never holds.
      {"if-range holds",
       {.range = "bytes=10-19", .ifRange = kAtChange},
       206,
       10,
       10,
       "bytes 10-19/1000"},
      {"if-range older", {.range = "bytes=10-19", .ifRange = kBefore}, 200, 0, 1000, ""},
      {"if-range other tag", {.range = "bytes=10-19", .ifRange = "\"v1\""}, 200, 0, 1000, ""},
      {"if-range our tag",
       {.range = "bytes=10-19", .ifRange = ours},
       206,
       10,
       10,
       "bytes 10-19/1000"},
      {"if-range our tag, weak", {.range = "bytes=10-19", .ifRange = weak_ours}, 200, 0, 1000, ""},
      {"if-range, time unknown",
       {.range = "bytes=10-19", .ifRange = kAtChange},
       200,
       0,
       1000,
       "",
       1000,
       0},
      // Not modified.
      {"ims at change", {.ifModifiedSince = kAtChange}, 304, 0, 0, ""},
      {"ims later", {.ifModifiedSince = kAfter}, 304, 0, 0, ""},
      {"ims earlier", {.ifModifiedSince = kBefore}, 200, 0, 1000, ""},
      {"ims unreadable", {.ifModifiedSince = "yesterday"}, 200, 0, 1000, ""},
      {"ims, time unknown", {.ifModifiedSince = kAtChange}, 200, 0, 1000, "", 1000, 0},
      {"inm star", {.ifNoneMatch = "*"}, 304, 0, 0, ""},
      {"inm ours in a list", {.ifNoneMatch = listed}, 304, 0, 0, ""},
      {"inm ours, weak", {.ifNoneMatch = weak_ours}, 304, 0, 0, ""},
      {"inm tag wins over ims",
       {.ifNoneMatch = "\"v1\"", .ifModifiedSince = kAfter},
       200,
       0,
       1000,
       ""},
      // Failed preconditions come before everything else.
      {"if-match star", {.ifMatch = "*"}, 200, 0, 1000, ""},
      {"if-match other tag", {.ifMatch = "\"v1\""}, 412, 0, 0, ""},
      {"if-match ours", {.ifMatch = second}, 200, 0, 1000, ""},
      {"if-match ours, weak", {.ifMatch = weak_ours}, 412, 0, 0, ""},
      {"if-match unreadable", {.ifMatch = "v1"}, 412, 0, 0, ""},
      {"ius earlier", {.ifUnmodifiedSince = kBefore}, 412, 0, 0, ""},
      {"ius at change", {.ifUnmodifiedSince = kAtChange}, 200, 0, 1000, ""},
      {"if-match wins over ius", {.ifMatch = "*", .ifUnmodifiedSince = kBefore}, 200, 0, 1000, ""},
      {"ius before range", {.ifUnmodifiedSince = kBefore, .range = "bytes=0-1"}, 412, 0, 0, ""},
      {"blank header is absent", {.ifMatch = " "}, 200, 0, 1000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For 1000 bytes this is the same tag as `ours`. It is made from the size and a fixed change
    // time, not from c.modified, so a file of unknown time still has one.
    filePlan p = planFileAnswer(c.c, fileStamp{c.size, c.modified, fileTag(c.size, 1)});
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.contentRange, c.contentRange);
    if (p.status == 200 || p.status == 206) {
      EXPECT_EQ(p.offset, c.offset);
      EXPECT_EQ(p.length, c.length);
    }
  }
}

// Reading accepts three forms, but writing produces only the first.
TEST(HttpDate, ThreeFormsReadAndOneWritten) {
  EXPECT_EQ(formatHttpDate(kChanged), kAtChange);
  for (const char* form :
       {kAtChange, "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(parseHttpDate(form), kChanged) << form;
  }
  // A two-digit year is placed in a century: 24 is read as 2024 here, while 94 above is 1994. The
  // day's name must be a real one but is not compared with the date, since 29 February 2024 was a
  // Thursday.
  EXPECT_EQ(parseHttpDate("Wednesday, 29-Feb-24 00:00:00 GMT"), 1709164800);
  // Dates past 2038 and leap days survive the round trip.
  for (int64_t t : {int64_t{0}, int64_t{1709164800}, int64_t{4102444800}, int64_t{951782399}}) {
    // 0 must come back as a value, the first second of 1970, and not as a failure. 951782399 is
    // the last second before 29 February 2000.
    EXPECT_EQ(parseHttpDate(formatHttpDate(t)), t) << formatHttpDate(t);
  }
  // The text is pinned as well, because a round trip alone would also pass if both functions were
  // wrong in the same way.
  EXPECT_EQ(formatHttpDate(4102444800), "Fri, 01 Jan 2100 00:00:00 GMT");
  // Each text is close to a valid one: a day that does not exist, hour 24, a one-digit day,
  // trailing text, a zone other than GMT, an unknown day name, a short year in the third form, and
  // a bare number of seconds.
  for (const char* bad : {"", "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
                          "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT x",
                          "Sun, 06 Nov 1994 08:49:37 UTC", "Xyz, 06 Nov 1994 08:49:37 GMT",
                          "Sun Nov 06 08:49:37 94", "784111777"}) {
    EXPECT_EQ(parseHttpDate(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace pellio::relay
