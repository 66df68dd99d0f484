#include "relay/file_serving.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <limits>

#include "base/text.h"

namespace pellio::relay {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A header that is present but blank counts as absent.
std::optional<std::string_view> given(const std::optional<std::string_view>& h) {
  if (!h) return std::nullopt;
  auto v = TrimSpace(*h);
  if (v.empty()) return std::nullopt;
  return v;
}

// Reads the fixed shapes of an HTTP date from left to right.
struct cursor {
  std::string_view rest;
  bool ok = true;

  void literal(std::string_view lit) {
    if (ok && rest.starts_with(lit)) {
      rest.remove_prefix(lit.size());
    } else {
      ok = false;
    }
  }
  // Exactly `n` digits.
  int digits(size_t n) {
    int v = 0;
    if (!ok || rest.size() < n) {
      ok = false;
      return 0;
    }
    for (size_t i = 0; i < n; ++i) {
      if (rest[i] < '0' || rest[i] > '9') {
        ok = false;
        return 0;
      }
      v = v * 10 + (rest[i] - '0');
    }
    rest.remove_prefix(n);
    return v;
  }
  // One of `names`; its index.
  template <size_t N>
  int name(const std::array<std::string_view, N>& names) {
    for (size_t i = 0; ok && i < N; ++i) {
      if (rest.starts_with(names[i])) {
        rest.remove_prefix(names[i].size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return 0;
  }
};

struct dateParts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

void readClock(cursor& c, dateParts& d) {
  d.hour = c.digits(2);
  c.literal(":");
  d.minute = c.digits(2);
  c.literal(":");
  d.second = c.digits(2);
}

std::optional<int64_t> toUnix(const cursor& c, const dateParts& d) {
  using namespace std::chrono;
  if (!c.ok || !c.rest.empty()) return std::nullopt;
  year_month_day ymd{year{d.year}, month{static_cast<unsigned>(d.month)},
                     day{static_cast<unsigned>(d.day)}};
  if (!ymd.ok() || d.hour > 23 || d.minute > 59 || d.second > 59) return std::nullopt;
  int64_t days = sys_days(ymd).time_since_epoch().count();
  return days * kSecondsPerDay + d.hour * 3600 + d.minute * 60 + d.second;
}

// The two forms with the day before the month: "Sun, 06 Nov 1994 08:49:37
// GMT" (names `kDays`, separator ' ', four-digit year) and the obsolete
// "Sunday, 06-Nov-94 08:49:37 GMT" (`kLongDays`, '-', two digits, a year
// below 70 taken as this century's).
template <size_t N>
std::optional<int64_t> parseDayFirst(std::string_view s,
                                     const std::array<std::string_view, N>& days,
                                     std::string_view sep, size_t yearDigits) {
  cursor c{s};
  dateParts d;
  c.name(days);
  c.literal(", ");
  d.day = c.digits(2);
  c.literal(sep);
  d.month = c.name(kMonths) + 1;
  c.literal(sep);
  d.year = c.digits(yearDigits);
  if (yearDigits == 2) d.year += d.year < 70 ? 2000 : 1900;
  c.literal(" ");
  readClock(c, d);
  c.literal(" GMT");
  return toUnix(c, d);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<int64_t> parseAsctime(std::string_view s) {
  cursor c{s};
  dateParts d;
  c.name(kDays);
  c.literal(" ");
  d.month = c.name(kMonths) + 1;
  c.literal(" ");
  if (c.ok && c.rest.starts_with(' ')) {
    c.literal(" ");
    d.day = c.digits(1);
  } else {
    d.day = c.digits(2);
  }
  c.literal(" ");
  readClock(c, d);
  c.literal(" ");
  d.year = c.digits(4);
  return toUnix(c, d);
}

// Decimal digits, saturating at the largest value: a position past any file
// means the same however far past it is.
std::optional<uint64_t> position(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    auto digit = static_cast<uint64_t>(ch - '0');
    v = v > (kMax - digit) / 10 ? kMax : v * 10 + digit;
  }
  return v;
}

struct byteSpan {
  uint64_t first = 0, last = 0;
};

// One element of a byte-range set: nullopt for bad syntax; a span with
// first > last when it lies outside a file of `size` bytes.
std::optional<byteSpan> rangeSpec(std::string_view spec, uint64_t size) {
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto from = TrimSpace(spec.substr(0, dash));
  auto to = TrimSpace(spec.substr(dash + 1));
  constexpr byteSpan kOutside{1, 0};
  if (from.empty()) {  // the last n bytes
    auto n = position(to);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return kOutside;
    return byteSpan{size - std::min(*n, size), size - 1};
  }
  auto first = position(from);
  if (!first) return std::nullopt;
  uint64_t last = std::numeric_limits<uint64_t>::max();
  if (!to.empty()) {
    auto l = position(to);
    if (!l || *l < *first) return std::nullopt;
    last = *l;
  }
  if (*first >= size) return kOutside;
  return byteSpan{*first, std::min(last, size - 1)};
}

bool isStar(std::string_view v) { return v == "*"; }

// True when one entity tag of the list `list` ("a", W/"b", ...) makes
// `match` true; false for none, and for a list that does not read as one.
template <class Match>
bool anyTag(std::string_view list, Match match) {
  for (;;) {
    while (!list.empty() && (list.front() == ',' || list.front() == ' ' || list.front() == '\t'))
      list.remove_prefix(1);
    if (list.empty()) return false;
    size_t open = list.starts_with("W/") ? 2 : 0;
    if (list.size() <= open || list[open] != '"') return false;
    size_t close = list.find('"', open + 1);
    if (close == std::string_view::npos) return false;
    if (match(list.substr(0, close + 1))) return true;
    list.remove_prefix(close + 1);
  }
}

// The two comparisons of entity tags: a strong one (both strong, the same)
// where bytes must be the same, a weak one (W/ ignored) for "not modified".
bool strongMatch(std::string_view tag, const std::string& ours) {
  return !ours.empty() && !tag.starts_with("W/") && tag == ours;
}
bool weakMatch(std::string_view tag, const std::string& ours) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return !ours.empty() && tag == ours;
}

// If-Range holds when it names the file's own entity tag, or its exact time
// of change; a weak tag never does, since the pieces must fit byte for byte.
bool ifRangeHolds(std::string_view v, const fileStamp& f) {
  if (v.starts_with('"') || v.starts_with("W/")) return strongMatch(v, f.tag);
  auto t = parseHttpDate(v);
  return t && f.modifiedS > 0 && *t == f.modifiedS;
}

// A Range header the hub cannot read, or one asking for several pieces, is
// ignored and the whole file sent, as HTTP allows; a well-formed one that
// misses the file entirely is 416.
filePlan planRange(std::string_view range, uint64_t size) {
  const filePlan whole{200, 0, size, ""};
  auto eq = range.find('=');
  if (eq == std::string_view::npos || !AsciiCaseEqual(TrimSpace(range.substr(0, eq)), "bytes")) {
    return whole;
  }
  std::string_view set = range.substr(eq + 1);
  size_t elements = 0, inside = 0;
  byteSpan chosen;
  while (true) {
    auto comma = set.find(',');
    auto spec = TrimSpace(set.substr(0, comma));
    if (!spec.empty()) {
      auto span = rangeSpec(spec, size);
      if (!span) return whole;
      ++elements;
      if (span->first <= span->last && inside++ == 0) chosen = *span;
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (elements == 0 || inside > 1) return whole;
  if (inside == 0) return filePlan{416, 0, 0, "bytes */" + std::to_string(size)};
  return filePlan{206, chosen.first, chosen.last - chosen.first + 1,
                  "bytes " + std::to_string(chosen.first) + "-" + std::to_string(chosen.last) +
                      "/" + std::to_string(size)};
}

}  // namespace

std::string fileTag(uint64_t size, int64_t modifiedNs) {
  std::array<char, 48> buf{};
  std::snprintf(buf.data(), buf.size(), "\"%llx-%llx\"", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(modifiedNs));
  return buf.data();
}

filePlan planFileAnswer(const fileConditions& c, const fileStamp& f) {
  const bool dated = f.modifiedS > 0;
  const auto strong = [&](std::string_view tag) { return strongMatch(tag, f.tag); };
  const auto weak = [&](std::string_view tag) { return weakMatch(tag, f.tag); };
  // The preconditions in HTTP's order: If-Match, else If-Unmodified-Since;
  // then If-None-Match, else If-Modified-Since; the range last.
  if (auto im = given(c.ifMatch)) {
    if (!isStar(*im) && !anyTag(*im, strong)) return filePlan{412};
  } else if (auto ius = given(c.ifUnmodifiedSince); ius && dated) {
    auto t = parseHttpDate(*ius);
    if (t && f.modifiedS > *t) return filePlan{412};
  }
  if (auto inm = given(c.ifNoneMatch)) {
    if (isStar(*inm) || anyTag(*inm, weak)) return filePlan{304};
  } else if (auto ims = given(c.ifModifiedSince); ims && dated) {
    auto t = parseHttpDate(*ims);
    if (t && f.modifiedS <= *t) return filePlan{304};
  }
  const filePlan whole{200, 0, f.size, ""};
  auto range = given(c.range);
  if (!range) return whole;
  if (auto ir = given(c.ifRange); ir && !ifRangeHolds(*ir, f)) return whole;
  return planRange(*range, f.size);
}

std::string formatHttpDate(int64_t unix_s) {
  using namespace std::chrono;
  sys_seconds t{seconds{unix_s}};
  auto day_start = floor<days>(t);
  year_month_day ymd{day_start};
  hh_mm_ss clock{t - day_start};
  weekday wd{day_start};
  std::array<char, 40> buf{};
  std::snprintf(
      buf.data(), buf.size(), "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()].data(),
      static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1].data(),
      static_cast<int>(ymd.year()), static_cast<int>(clock.hours().count()),
      static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
  return buf.data();
}

std::optional<int64_t> parseHttpDate(std::string_view text) {
  if (auto t = parseDayFirst(text, kDays, " ", 4)) return t;
  if (auto t = parseDayFirst(text, kLongDays, "-", 2)) return t;
  return parseAsctime(text);
}

}  // namespace pellio::relay
